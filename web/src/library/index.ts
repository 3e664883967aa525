// The library page as the frame mounts it, and the dialogs the transfer page opens.
export { LibraryScreen, LibraryScreen as LibraryPage } from "./LibraryScreen";
export type { HandOver } from "./handOver";
export type { LibraryScreenProps } from "./LibraryScreen";
export { LibraryDialog, LibraryPickerDialog, SaveToLibraryDialog, GroupPicker } from "./LibraryDialogs";
export { LibrarySessionContext } from "./session";
export type { LibrarySession } from "./session";
