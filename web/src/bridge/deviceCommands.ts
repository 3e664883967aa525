// Wrappers of the phone, package and self-update commands: one call each,
// result and failure passed through unchanged.
import { invokeCommand } from "./native";
import type { AppIcon, DeviceApp, DeviceInfo, DownloadProgress, SavedPackage, ToolStatus, UpdateState } from "./types";

export const inspectEnvironment = () => invokeCommand<ToolStatus[]>("inspect_environment");
export const listDevices = () => invokeCommand<DeviceInfo[]>("list_devices");
export const connectedDeviceIds = () => invokeCommand<string[]>("connected_device_ids");
export const devicePreview = (udid: string) => invokeCommand<string | null>("device_preview", { udid });
export const listApps = (udid: string) => invokeCommand<DeviceApp[]>("list_apps", { udid });
export const getAppIcons = (udid: string, bundleIds: string[]) =>
  invokeCommand<AppIcon[]>("get_app_icons", { udid, bundleIds });

export const downloadProgress = () => invokeCommand<DownloadProgress>("download_progress");
export const cancelDownloads = () => invokeCommand<void>("cancel_downloads");
export const listInstallPackages = () => invokeCommand<SavedPackage[]>("list_install_packages");
export const deleteInstallPackages = (bundleId: string, appStoreId: string, account: string | null = null) =>
  invokeCommand<SavedPackage[]>("delete_install_packages", { bundleId, appStoreId, account });

export const appUpdateState = () => invokeCommand<UpdateState>("app_update_state");
export const appUpdateNow = () => invokeCommand<void>("app_update_now");
export const appUpdateRetry = () => invokeCommand<void>("app_update_retry");
