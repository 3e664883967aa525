// The pages mounted in the frame; each loads its code when first shown.
// Add a page here with one line.
import { lazy } from "react";
import type { PageRegistry } from "./pages";

export const registeredPages: PageRegistry = {
  library: lazy(() => import("../library").then((m) => ({ default: m.LibraryPage }))),
};
