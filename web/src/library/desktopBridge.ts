// Imported first by component tests: the page then loads as it does in the window.
import { installStubBridge } from "./stubBridge";

export const bridge = installStubBridge();
