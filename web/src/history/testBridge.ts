// Imported first by the history page tests: Moscow time, and the window's
// bridge in place before the page's modules read it.
import "./moscowTime";
import { installScriptedBridge } from "../test/scriptedBridge";

export const bridge = installScriptedBridge();
