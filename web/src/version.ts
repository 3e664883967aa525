// The running version as the sidebar shows it; the same text as the native side's.
export const APP_VERSION = "0.14.43";

// The maker's web site, named where a new version must be fetched by hand.
export const MAKER_SITE: string = import.meta.env.VITE_TAMRISK_MAKER_SITE ?? "zembra.app";
