// The running version as the sidebar shows it; the same text as the native side's.
export const APP_VERSION = "0.14.43";
