export { customSchemeUrl, errorText, invokeCommand, isDesktop, listenEvent } from "./native";
export type { NativeEvent, Unlisten } from "./native";
export * from "./commands";
export { expectedAccountOf, toDownloadRequest } from "./downloadRequest";
export type { DownloadRequest, ExpectedAccount, RequestSource } from "./downloadRequest";
export { shortenEmail } from "./email";
export { showToast, ToastHost, TOAST_MS, useToast } from "./toast";
export { appleAccount, appleLogout, cleanupPersonalSession, setAccountMode } from "./account";
export type { AppleAccount } from "./account";
