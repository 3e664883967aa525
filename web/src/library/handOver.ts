// What the library page and its catalog tab hand to the transfer: the chosen
// applications with their icons.
import type { LibraryHandOver } from "./lists";

export type HandOver = (apps: LibraryHandOver[], icons: Record<string, string | null>) => void;
