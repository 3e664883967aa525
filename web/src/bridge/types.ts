// What the phone, package and update commands answer, as the page reads it.

export interface ToolStatus {
  name: string;
  available: boolean;
}

export interface DeviceInfo {
  udid: string;
  name: string;
  model: string;
  iosVersion: string;
  accessible: boolean;
  activationDate: string | null;
}

export interface DeviceApp {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  externalVersionId: string | null;
  storeCountry: string | null;
  isPlaceholder: boolean;
  isDemoted: boolean;
  accountDsid: string | null;
  accountEmailMasked: string | null;
  accountEmailFull: string | null;
  accountEmailHash: string | null;
  accountEmailAmbiguous: boolean;
  accountEmailLabelMasked: string | null;
  accountEmailAliasesMasked: string[];
  signerIdentity: string | null;
  accountBinding: string | null;
}

export interface AppIcon {
  bundleId: string;
  dataUrl: string | null;
}

export interface DownloadProgress {
  appStoreId: string;
  phase: "downloading" | "processing";
  bytes: number;
  totalBytes: number | null;
  percent: number | null;
  speedBytesPerSecond: number;
  elapsedSeconds: number;
  secondsSinceProgress: number;
}

export interface SavedPackage {
  name: string;
  bundleId: string;
  appStoreId: string;
  version: string;
  externalVersionId: string | null;
  accountEmail: string | null;
  bytes: number;
}

export interface UpdateState {
  version: string | null;
  enabled: boolean;
  required: boolean;
  found: string | null;
  downloaded: number;
  total: number | null;
  failed: boolean;
  noRelease: boolean;
}
