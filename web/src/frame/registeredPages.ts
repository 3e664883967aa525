// The pages mounted in the frame; a page joins with one line.
import { HistoryPage } from "../history";
import { LibraryPage } from "../library";
import type { PageRegistry } from "./pages";

export const registeredPages: PageRegistry = {
  library: LibraryPage,
  history: HistoryPage,
};
