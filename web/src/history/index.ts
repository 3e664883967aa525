// The history page as the frame mounts it.
export { HistoryScreen, HistoryScreen as HistoryPage } from "./HistoryScreen";
export { TransferDetails } from "./TransferDetails";
