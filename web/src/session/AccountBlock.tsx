// The sidebar's account slot: the one sign-in component, the plaque with its
// menu, the preparation line and the toast host.
import { useCallback, useEffect, useRef } from "react";
import { isDesktop, showToast, ToastHost } from "../bridge";
import { failedLoginAttempt, recordFailedLogin, signInStartTime } from "../history/journal";
import { uuid4 } from "../transfer/runner";
import { AccountMenu, type MenuAccount } from "./AccountMenu";
import { accountFiles, useAppleSession } from "./AppleSession";
import { PreparationLine } from "./preparation";
import { AppleSignInDialog } from "./SignInDialog";

const LOCKED_TEXT = "Дождитесь окончания переноса";

// A sign-in begun outside a transfer that ends without success reaches the
// history on its own.
export function useFailedSignInJournal(authenticating: boolean, busy: boolean, transferOpen: boolean): void {
  const start = useRef<number | null>(null);
  useEffect(() => {
    if (authenticating) {
      if (!busy && !transferOpen && start.current === null) start.current = signInStartTime();
      return;
    }
    if (start.current === null) return;
    const since = start.current;
    start.current = null;
    const attempt = failedLoginAttempt(since, Date.now(), uuid4());
    if (attempt) recordFailedLogin(attempt).catch(() => undefined);
  }, [authenticating, busy, transferOpen]);
}

export function AccountBlock() {
  const s = useAppleSession();
  useFailedSignInJournal(s.authenticating, s.busy, s.transferOpen);
  const onLocked = useCallback(() => showToast(LOCKED_TEXT), []);
  if (!isDesktop) return null;
  return (
    <>
      <AppleSignInDialog
        expectedAccount={s.expectedAccount}
        account={s.account}
        busy={s.busy}
        autoLogout={s.autoLogout}
        preferenceSaving={s.preferenceSaving}
        preferenceError={s.preferenceError}
        loginRequest={s.loginRequest}
        logoutRequest={s.logoutRequest}
        logoutDeleteFiles={s.logoutDeleteFiles}
        loginClose={s.loginClose}
        onLoginActiveChange={s.setAuthenticating}
        onAccountChange={s.setAccount}
        onAutoLogoutChange={s.setAutoLogout}
        onLoginCancel={s.cancelLogin}
        onLogoutHandled={s.logoutHandled}
        onLoginClosed={s.loginClosed}
        renderPlaque={(plaque) => {
          const a = plaque.account;
          const accounts: MenuAccount[] =
            a && a.available && a.email ? [{ id: a.dsid || a.emailHash || a.email, email: a.email }] : [];
          return (
            <>
              <AccountMenu
                accounts={accounts}
                activeId={accounts[0]?.id ?? null}
                checking={plaque.checking}
                locked={s.busy || s.authenticating}
                autoLogout={s.autoLogout}
                preferenceSaving={s.preferenceSaving}
                onAutoLogoutChange={s.setAutoLogout}
                keepDownloads={s.keepDownloads}
                keepDownloadsLocked={s.transferOpen}
                onKeepDownloadsChange={s.setKeepDownloads}
                onLocked={onLocked}
                filesOf={accountFiles}
                onAdd={plaque.login}
                onLogout={async (_id, deleteFiles) => {
                  const ok = await plaque.logout(deleteFiles);
                  if (ok) showToast(deleteFiles ? "Вышли из аккаунта, файлы удалены" : "Вышли из аккаунта");
                  return ok;
                }}
              />
              <PreparationLine />
            </>
          );
        }}
      />
      <ToastHost />
    </>
  );
}
