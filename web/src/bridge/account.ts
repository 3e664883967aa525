// Account wrappers and the serialised pair of account-mode calls. The
// clean-up of a personal session and the switch of account mode never run
// side by side: both go through one page-wide chain, in the order queued.
import { invokeCommand } from "./native";

export interface AppleAccount {
  available: boolean;
  email: string | null;
  dsid?: string | null;
  emailHash?: string | null;
  storefront?: string;
}

export const appleAccount = () => invokeCommand<AppleAccount>("apple_account");
export const appleLogout = (deletePackages = false) => invokeCommand<void>("apple_logout", { deletePackages });

let tail: Promise<unknown> = Promise.resolve();
let cleanupPending = false;

function chained<T>(step: () => Promise<T>): Promise<T> {
  const run = tail.then(step, step);
  // A failed step is its caller's business; the chain goes on.
  tail = run.catch(() => undefined);
  return run;
}

async function cleanup(): Promise<void> {
  try {
    await invokeCommand<void>("cleanup_personal_downloads");
    cleanupPending = false;
  } catch (e) {
    cleanupPending = true;
    throw e;
  }
}

export function cleanupPersonalSession(): Promise<void> {
  return chained(cleanup);
}

export function setAccountMode(mode: "service" | "personal", keepLogin = false): Promise<void> {
  return chained(async () => {
    // A personal session is never opened on top of an unfinished one.
    if (cleanupPending) await cleanup();
    await invokeCommand<void>("set_account_mode", { mode, keepLogin });
  });
}
