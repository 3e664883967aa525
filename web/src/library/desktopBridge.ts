// Imported first by component tests: the page then loads as it does in the window.
import { configure } from "@testing-library/react";
import { installStubBridge } from "./stubBridge";

// ctest runs the suite beside the native builds; give slow renders room.
configure({ asyncUtilTimeout: 4000 });

export const bridge = installStubBridge();
