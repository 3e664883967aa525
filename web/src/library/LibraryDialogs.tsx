// The dialogs that connect the transfer page with the library: saving
// applications from a phone's list, and picking library applications.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { isDesktop } from "../bridge/native";
import { appleAccount } from "../bridge/library";
import { Icon } from "../transfer/icons";
import { createLibraryGroup, libraryErrorText, readLibrary, saveToLibrary, type LibraryGroup, type ListedApp, type LibrarySnapshot } from "./client";
import type { HandOver } from "./handOver";
import { LibraryScreen } from "./LibraryScreen";
import { FOCUSABLE, useAlive, useFocusReturn, wrapTab } from "./parts";
import "./library.css";

export function LibraryDialog({ title, onClose, busy = false, wide = false, children }: {
  title: string;
  onClose: () => void;
  busy?: boolean;
  wide?: boolean;
  children: ReactNode;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useFocusReturn(dialog, FOCUSABLE, busy);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !busy) closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [busy]);
  const titleId = useRef("library-dialog-" + Math.random().toString(36).slice(2)).current;
  return (
    <div className="library-overlay" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div ref={dialog} className={"library-dialog" + (wide ? " picker" : "")} role="dialog" aria-modal="true" aria-labelledby={titleId}
        onKeyDown={(e) => wrapTab(e, dialog.current)}>
        <div className="library-dialog-heading">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label="Закрыть" disabled={busy} onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function GroupPicker({ groups, value, onChange, onCreate, disabled = false }: {
  groups: LibraryGroup[];
  value: string | null;
  onChange: (id: string | null) => void;
  onCreate: (name: string) => Promise<void>;
  disabled?: boolean;
}) {
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [creating, setCreating] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim() || creating) return;
    setCreating(true);
    setError("");
    try {
      await onCreate(name);
      setName("");
      setFormOpen(false);
    } catch (err) {
      setError(libraryErrorText(err));
    } finally {
      setCreating(false);
    }
  };
  const options: { id: string | null; name: string }[] = [{ id: null, name: "Без группы" }, ...groups];
  return (
    <>
      <div className="library-group-options" role="group" aria-label="Группа приложений">
        {options.map((o) => {
          const chosen = o.id === value;
          return (
            <button key={o.id ?? ""} type="button" className={"library-group-choice" + (chosen ? " chosen" : "")} aria-pressed={chosen}
              disabled={disabled || creating} onClick={() => onChange(o.id)}>
              <Icon name="folder" />
              <span>{o.name}</span>
              {chosen && <Icon name="check" />}
            </button>
          );
        })}
      </div>
      {formOpen ? (
        <form className="library-create-group" onSubmit={submit}>
          <input autoFocus value={name} maxLength={80} placeholder="Например, Для клиентов" aria-label="Название новой группы"
            disabled={creating || disabled} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="primary" disabled={!name.trim() || creating || disabled}>Создать</button>
          <button type="button" className="icon-button" aria-label="Отменить создание группы" disabled={creating} onClick={() => setFormOpen(false)}>
            <Icon name="x" />
          </button>
        </form>
      ) : (
        <button type="button" className="library-new-group" disabled={disabled} onClick={() => setFormOpen(true)}>
          <Icon name="folder-plus" />Создать новую группу
        </button>
      )}
      {error && <p className="library-error" role="alert">{error}</p>}
    </>
  );
}

const PREVIEW = 6;

export function SaveToLibraryDialog({ apps, icons, onClose, onSaved }: {
  apps: ListedApp[];
  icons: Record<string, string | null | undefined>;
  onClose: () => void;
  onSaved?: () => void;
}) {
  const [snapshot, setSnapshot] = useState<LibrarySnapshot | null>(null);
  const [group, setGroup] = useState<string | null>(null);
  const [email, setEmail] = useState<string | null>(null);
  const [saveAccount, setSaveAccount] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const alive = useAlive();
  useEffect(() => {
    readLibrary().then(
      (s) => alive.current && setSnapshot(s),
      (e) => alive.current && setError(libraryErrorText(e)),
    );
    if (isDesktop)
      appleAccount().then((a) => alive.current && setEmail(a.available && a.email ? a.email : null), () => {});
  }, [alive]);

  const create = async (name: string) => {
    const created = await createLibraryGroup(name);
    setSnapshot((s) => (s && !s.groups.some((g) => g.id === created.id) ? { ...s, groups: [...s.groups, created] } : s));
    setGroup(created.id);
  };

  const save = async () => {
    setSaving(true);
    setError("");
    try {
      await saveToLibrary(apps, icons, group, saveAccount && email ? email : null);
      onSaved?.();
      onClose();
    } catch (err) {
      if (alive.current) setError(libraryErrorText(err));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const missingIcon = apps.some((a) => !icons[a.bundleId]);
  return (
    <LibraryDialog title="Сохранить в библиотеку" onClose={onClose} busy={saving}>
      <p className="library-dialog-description">
        Приложений: {apps.length}. Сохраним названия, версии и иконки для будущей установки.
      </p>
      <div className="library-save-preview">
        {apps.slice(0, PREVIEW).map((a) => {
          const icon = icons[a.bundleId];
          return icon ? (
            <img key={a.bundleId} className="library-app-icon" src={icon} alt="" />
          ) : (
            <span key={a.bundleId} className="library-app-icon library-icon-placeholder" aria-hidden="true">
              {(Array.from(a.name)[0] ?? "").toLocaleUpperCase("ru")}
            </span>
          );
        })}
        {apps.length > PREVIEW && <span>+{apps.length - PREVIEW}</span>}
      </div>
      {missingIcon && (
        <p className="library-muted">
          Для приложений без доступной иконки сохраним название и версию. Ранее сохранённые иконки останутся в библиотеке.
        </p>
      )}
      <div className="library-field-label">Группа</div>
      {snapshot ? (
        <GroupPicker groups={snapshot.groups} value={group} onChange={setGroup} onCreate={create} disabled={saving} />
      ) : (
        !error && <p className="library-muted">Загружаем группы…</p>
      )}
      {email ? (
        <label className="library-account-option">
          <input type="checkbox" checked={saveAccount} disabled={saving} onChange={(e) => setSaveAccount(e.target.checked)} />
          <span>
            Сохранить аккаунт <b>{email}</b>
            <small>Только адрес, без пароля и данных входа.</small>
          </span>
        </label>
      ) : (
        <p className="library-muted">Можно сохранить без входа в Apple ID.</p>
      )}
      {error && <p className="library-error" role="alert">{error}</p>}
      <div className="library-dialog-actions">
        <button type="button" className="secondary" disabled={saving} onClick={onClose}>Отмена</button>
        <button type="button" className="primary" disabled={saving || !snapshot || apps.length === 0} onClick={save}>
          <Icon name={saving ? "loader" : "bookmark"} className={saving ? "spinning" : undefined} />
          Сохранить
        </button>
      </div>
    </LibraryDialog>
  );
}

export function LibraryPickerDialog({ onAdd, onClose }: { onAdd: HandOver; onClose: () => void }) {
  return (
    <LibraryDialog title="Библиотека приложений" onClose={onClose} wide>
      <LibraryScreen
        selectionMode
        onInstall={(apps, icons) => {
          onAdd(apps, icons);
          onClose();
        }}
      />
    </LibraryDialog>
  );
}
