// The sidebar's account slot: the one sign-in component, the plaque with its
// menu, the preparation line and the toast host.
import { useCallback } from "react";
import { isDesktop, showToast, ToastHost } from "../bridge";
import { useFailedSignInJournal } from "../history/failedLogin";
import { AccountMenu, type MenuAccount } from "./AccountMenu";
import { accountFiles, useAppleSession } from "./AppleSession";
import { PreparationLine } from "./preparation";
import { AppleSignInDialog } from "./SignInDialog";

const LOCKED_TEXT = "Дождитесь окончания переноса";

export function AccountBlock() {
  const s = useAppleSession();
  useFailedSignInJournal(s);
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
                logoutFailure={plaque.logoutFailure}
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
