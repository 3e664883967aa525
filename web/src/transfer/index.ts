export { TransferScreen, TransferScreen as TransferPage, withStoreVerdicts } from "./TransferScreen";
