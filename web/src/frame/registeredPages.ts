// The pages mounted in the frame; a page joins with one line.
import { HistoryPage } from "../history";
import { LibraryPage } from "../library";
import { TransferPage } from "../transfer";
import type { PageRegistry } from "./pages";

export const registeredPages: PageRegistry = {
  transfer: TransferPage,
  library: LibraryPage,
  history: HistoryPage,
};
