// What the library page needs of the Apple ID session: the signed-in account,
// the flags that lock purchase checks and deletions, and the way to ask for a
// sign-in. It comes from the window's Apple ID session (a test may provide its
// own); without either the page works as if nobody were signed in.
import { createContext, useContext } from "react";
import type { AppleAccount } from "../bridge/library";
import { useOptionalAppleSession as useWindowSession } from "../session/AppleSession";
import { maskEmail, normalizeEmail } from "../transfer/purchaseAccount";

export interface LibrarySession {
  account: AppleAccount | null;
  busy: boolean;
  transferOpen: boolean;
  authenticating: boolean;
  keepDownloads: boolean;
  requestLogin: () => void;
}

export const LibrarySessionContext = createContext<LibrarySession | null>(null);

export function useOptionalAppleSession(): LibrarySession | null {
  const own = useContext(LibrarySessionContext);
  const window = useWindowSession();
  return own ?? window;
}

// The signed-in address in full, any other masked.
export function accountEmailDisplay(email: string, current: string | null | undefined): string {
  const e = normalizeEmail(email);
  return e === normalizeEmail(current) ? e : maskEmail(email);
}

// The signed-in e-mail (normalised) and the identity that keys page-wide memos.
export function signedInEmail(session: LibrarySession | null): string | null {
  const a = session?.account;
  return a?.available && a.email ? normalizeEmail(a.email) || null : null;
}

export function accountIdentity(session: LibrarySession | null): string | null {
  const a = session?.account;
  if (!a?.available) return null;
  return a.dsid || a.emailHash || null;
}
