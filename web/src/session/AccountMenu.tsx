// The account plaque in the sidebar and its menu: the signed-in Apple ID,
// sign-out with an optional deletion of its packages, the two switches and
// the entry that adds (replaces) the Apple ID.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { EmailText, shortenEmail } from "../bridge";
import { CaretsIcon, CheckIcon, ExitIcon, PlusIcon, SpinnerIcon } from "../frame/icons";
import { moveMenuFocus } from "../frame/menuKeys";
import { formatSize, pluralRu } from "../transfer/wording";
import { AccountAvatar } from "./AccountAvatar";

export interface MenuAccount {
  id: string;
  email: string;
}

export interface AccountMenuProps {
  accounts: MenuAccount[];
  activeId: string | null;
  checking: boolean;
  locked: boolean;
  autoLogout: boolean;
  preferenceSaving: boolean;
  onAutoLogoutChange: (value: boolean) => void;
  keepDownloads: boolean;
  keepDownloadsLocked: boolean;
  onKeepDownloadsChange: (value: boolean) => void;
  onLocked: () => void;
  onAdd: () => void;
  onLogout: (id: string, deleteFiles: boolean) => Promise<boolean>;
  // Why the last sign-out failed (empty when it did not).
  logoutFailure?: string;
  filesOf: (email: string) => Promise<{ count: number; bytes: number }>;
}

// `onConfirm` answers false when the sign-out failed: the menu stays open over
// the sidebar's warning, so the reason is said here, under the buttons the
// user has just pressed, until the next try or until the menu closes.
function Confirm({ account, keepDownloads, checking, failure, byKey, filesOf, onCancel, onConfirm }: {
  account: MenuAccount;
  keepDownloads: boolean;
  checking: boolean;
  failure: string;
  // Whether the widget is being used by keyboard, so a focus it moves is shown.
  byKey: () => boolean;
  filesOf: AccountMenuProps["filesOf"];
  onCancel: () => void;
  onConfirm: (deleteFiles: boolean) => Promise<boolean>;
}) {
  const [files, setFiles] = useState<{ count: number; bytes: number } | null>(null);
  const [remove, setRemove] = useState(!keepDownloads);
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  const exitRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    let live = true;
    filesOf(account.email).then(
      (f) => live && setFiles(f),
      () => live && setFiles(null),
    );
    exitRef.current?.focus({ focusVisible: byKey() });
    return () => {
      live = false;
    };
  }, [account.email, filesOf, byKey]);
  const hasFiles = files !== null && files.count > 0;
  return (
    <div className="tk-confirm" role="group" aria-label="Подтверждение выхода">
      <span>Выйти из {shortenEmail(account.email, 28)}?</span>
      {hasFiles ? (
        <label className="tk-confirm-files">
          <input type="checkbox" checked={remove} onChange={(e) => setRemove(e.target.checked)} />
          <span>
            <b>Удалить скачанные файлы</b>
            <small>
              {files.count} {pluralRu(files.count, "app")} · {formatSize(files.bytes)}
            </small>
          </span>
        </label>
      ) : null}
      <div className="tk-confirm-acts">
        <button type="button" className="tk-mbtn sec" onClick={onCancel}>
          Отмена
        </button>
        <button
          ref={exitRef}
          type="button"
          className="tk-mbtn danger"
          disabled={running || checking}
          onClick={async () => {
            setFailed(false);
            setRunning(true);
            try {
              setFailed(!(await onConfirm(hasFiles && remove)));
            } finally {
              setRunning(false);
            }
          }}
        >
          {running ? (
            <>
              <SpinnerIcon size={14} />
              Выходим…
            </>
          ) : (
            "Выйти"
          )}
        </button>
      </div>
      {failed && failure ? (
        <p className="tk-confirm-err" role="alert">
          {failure}
        </p>
      ) : null}
    </div>
  );
}

export function AccountMenu(p: AccountMenuProps) {
  const active = p.accounts.find((a) => a.id === p.activeId) ?? null;
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const wrapRef = useRef<HTMLDivElement>(null);
  const plaqueRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  // The widget's last use was a key, not the mouse: the focus this script
  // moves is then shown as a keyboard focus (WebKit shows none for a plain
  // focus() from a script).
  const keyUsed = useRef(false);
  const byKey = useCallback(() => keyUsed.current, []);

  const close = (focusPlaque = false) => {
    setOpen(false);
    setConfirming(null);
    if (focusPlaque) plaqueRef.current?.focus({ focusVisible: keyUsed.current });
  };

  useEffect(() => {
    if (!active) close();
  }, [active]);

  useEffect(() => {
    if (!open) return;
    const first = menuRef.current?.querySelector<HTMLElement>('[role^="menuitem"]:not([aria-disabled="true"])');
    first?.focus({ focusVisible: keyUsed.current });
    const onDown = (e: MouseEvent) => {
      if (!wrapRef.current?.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  // Every action first checks the lock; while the account is being checked
  // the pick, exit and add actions do nothing.
  const guard = (action: () => void, alsoWhileChecking = true) => () => {
    if (p.locked) {
      p.onLocked();
      return;
    }
    if (alsoWhileChecking && p.checking) return;
    action();
  };

  const onMenuKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    moveMenuFocus([...(menuRef.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])], e.key === "ArrowDown");
  };

  const status = active
    ? p.autoLogout
      ? "Выйдем после установки, если всё получится"
      : "Вход выполнен"
    : p.checking
      ? "Проверяем вход…"
      : "Нужен для скачивания";

  return (
    <div
      className="tk-accwrap"
      ref={wrapRef}
      onKeyDownCapture={() => {
        keyUsed.current = true;
      }}
      onMouseDownCapture={() => {
        keyUsed.current = false;
      }}
    >
      {active ? (
        <button
          ref={plaqueRef}
          type="button"
          className="tk-plaque"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => (open ? close() : setOpen(true))}
        >
          <AccountAvatar email={active.email} />
          <span className="tk-meta">
            <b title={active.email}><EmailText text={shortenEmail(active.email, 24)} /></b>
            <small>
              <span className="tk-dot" />
              {status}
            </small>
          </span>
          <span className="tk-caret">
            <CaretsIcon size={16} />
          </span>
        </button>
      ) : (
        <button
          ref={plaqueRef}
          type="button"
          className="tk-plaque empty"
          aria-disabled={p.locked || p.checking ? "true" : undefined}
          onClick={() => {
            if (p.checking) return;
            if (p.locked) p.onLocked();
            else p.onAdd();
          }}
        >
          <span className="tk-av plus" aria-hidden="true">
            {p.checking ? <SpinnerIcon size={16} /> : <PlusIcon size={16} />}
          </span>
          <span className="tk-meta">
            <b>Войти в Apple ID</b>
            <small>
              <span className="tk-dot off" />
              {status}
            </small>
          </span>
        </button>
      )}
      {open && active ? (
        <div className="tk-pop" role="menu" aria-label="Аккаунты Apple" ref={menuRef} onKeyDown={onMenuKey}>
          <div className="tk-cap">Аккаунты Apple</div>
          {p.accounts.map((a) =>
            confirming === a.id ? (
              <Confirm
                key={a.id}
                account={a}
                keepDownloads={p.keepDownloads}
                checking={p.checking}
                failure={p.logoutFailure ?? ""}
                byKey={byKey}
                filesOf={p.filesOf}
                onCancel={() => setConfirming(null)}
                onConfirm={async (deleteFiles) => {
                  if (p.locked) {
                    p.onLocked();
                    return true;
                  }
                  if (!(await p.onLogout(a.id, deleteFiles))) return false;
                  close();
                  return true;
                }}
              />
            ) : (
              <div key={a.id} className={a.id === p.activeId ? "tk-accrow active" : "tk-accrow"}>
                <button type="button" role="menuitem" className="tk-accpick" onClick={guard(() => a.id === p.activeId && close(true))}>
                  <AccountAvatar email={a.email} />
                  <span className="tk-meta">
                    <b title={a.email}><EmailText text={shortenEmail(a.email, 26)} /></b>
                    <small>{a.id === p.activeId ? "Активен" : "Выполнен вход"}</small>
                  </span>
                </button>
                {a.id === p.activeId ? (
                  <span className="tk-tick">
                    <CheckIcon size={16} />
                  </span>
                ) : null}
                <button
                  type="button"
                  role="menuitem"
                  className="tk-exit"
                  title="Выйти"
                  aria-label={"Выйти из " + a.email}
                  aria-disabled={p.locked || p.checking ? "true" : undefined}
                  onClick={guard(() => setConfirming(a.id))}
                >
                  <ExitIcon size={16} />
                </button>
              </div>
            ),
          )}
          <button
            type="button"
            role="menuitemcheckbox"
            className="tk-popcheck"
            aria-checked={p.autoLogout}
            aria-disabled={p.locked || p.preferenceSaving ? "true" : undefined}
            onClick={guard(() => !p.preferenceSaving && p.onAutoLogoutChange(!p.autoLogout), false)}
          >
            <span className="tk-box">
              <CheckIcon size={14} />
            </span>
            Выйти после установки
          </button>
          <button
            type="button"
            role="menuitemcheckbox"
            className="tk-popcheck"
            aria-checked={p.keepDownloads}
            aria-disabled={p.locked || p.keepDownloadsLocked ? "true" : undefined}
            onClick={() => {
              if (p.locked || p.keepDownloadsLocked) p.onLocked();
              else p.onKeepDownloadsChange(!p.keepDownloads);
            }}
          >
            <span className="tk-box">
              <CheckIcon size={14} />
            </span>
            Хранить скачанные приложения
          </button>
          <button
            type="button"
            role="menuitem"
            className="tk-addrow"
            aria-disabled={p.locked || p.checking ? "true" : undefined}
            onClick={guard(() => {
              close();
              p.onAdd();
            })}
          >
            <span className="tk-av plus" aria-hidden="true">
              <PlusIcon size={16} />
            </span>
            <span className="tk-meta">
              <b>Добавить Apple ID</b>
              {p.accounts.length > 0 ? <small>Текущий вход заменится</small> : null}
            </span>
          </button>
        </div>
      ) : null}
    </div>
  );
}
