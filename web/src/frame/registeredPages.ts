// The pages mounted in the frame; each loads its code when first shown.
// Add a page here, e.g.  library: lazy(() => import("../library/LibraryScreen")),
import type { PageRegistry } from "./pages";

export const registeredPages: PageRegistry = {};
