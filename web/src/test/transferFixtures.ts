// Listed applications for the transfer page tests.
import type { DeviceApp } from "../bridge";

export const app = (bundleId: string, extra: Partial<DeviceApp> = {}): DeviceApp => ({
  bundleId, name: bundleId, version: "1.0", appStoreId: "1" + bundleId.length, externalVersionId: null, storeCountry: "ru",
  isPlaceholder: false, isDemoted: false, accountDsid: null, accountEmailMasked: null, accountEmailFull: null,
  accountEmailHash: null, accountEmailAmbiguous: false, accountEmailLabelMasked: null, accountEmailAliasesMasked: [],
  signerIdentity: null, accountBinding: null, ...extra,
});
