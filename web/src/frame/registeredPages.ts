// The pages mounted in the frame; each loads its code when first shown.
// A page joins with one line, e.g.
//   library: lazyPage(() => import("../library"), (m) => m.LibraryScreen),
import type { PageRegistry } from "./pages";

export const registeredPages: PageRegistry = {};
