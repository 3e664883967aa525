// The request record that downloads and installations send for one application.

export interface ExpectedAccount {
  dsid?: string | null;
  emailHash?: string | null;
  bindingToken?: string | null;
}

export interface DownloadRequest {
  name: string;
  bundleId: string;
  appStoreId: string;
  expectedAccount: ExpectedAccount | null;
  externalVersionId: string | null;
  version: string | null;
}

// The fields of a listed application that the request is built from.
export interface RequestSource {
  name: string;
  bundleId: string;
  appStoreId: string;
  version?: string | null;
  externalVersionId?: string | null;
  accountBorrowed?: boolean;
  accountBinding?: string | null;
  accountDsid?: string | null;
  accountEmailHash?: string | null;
}

const filled = (v: string | null | undefined): v is string => typeof v === "string" && v.length > 0;

export function expectedAccountOf(app: RequestSource): ExpectedAccount | null {
  // An account borrowed from another application says nothing about this one.
  if (app.accountBorrowed) return null;
  if (!filled(app.accountBinding) && !filled(app.accountDsid) && !filled(app.accountEmailHash)) return null;
  const account: ExpectedAccount = {};
  if (app.accountDsid !== undefined) account.dsid = app.accountDsid;
  if (app.accountEmailHash !== undefined) account.emailHash = app.accountEmailHash;
  if (app.accountBinding !== undefined) account.bindingToken = app.accountBinding;
  return account;
}

export function toDownloadRequest(app: RequestSource): DownloadRequest {
  const externalVersionId = filled(app.externalVersionId) ? app.externalVersionId : null;
  return {
    name: app.name,
    bundleId: app.bundleId,
    appStoreId: app.appStoreId,
    expectedAccount: expectedAccountOf(app),
    externalVersionId,
    version: externalVersionId !== null && filled(app.version) ? app.version : null,
  };
}
