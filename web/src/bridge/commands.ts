// One wrapper per native command: result and failure pass through unchanged.
import { invokeCommand } from "./native";

export const placeholderScanSupported = () => invokeCommand<boolean>("placeholder_scan_supported");
export const appUpdateBusy = (busy: boolean) => invokeCommand<void>("app_update_busy", { busy });
