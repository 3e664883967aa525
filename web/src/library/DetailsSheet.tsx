// One library application in detail, and the dialog that moves applications
// between groups. Both work on the library page's state.
import { isDesktop } from "../bridge/native";
import { shortenEmail } from "../bridge/email";
import type { SavedPackage } from "../bridge/library";
import { AppIconGlyph } from "../transfer/grid";
import { Icon } from "../transfer/icons";
import { formatSize } from "../transfer/wording";
import type { LibraryApp, LibrarySnapshot } from "./client";
import { accountsOfApp, largestPackageSize, totalPackageSize } from "./lists";
import { AccountAvatar } from "../session/AccountAvatar";
import { accountEmailDisplay, type LibrarySession } from "./session";
import { formatDate, LibrarySheet, purchaseTag } from "./parts";

export interface MoveRequest {
  ids: string[];
  // The chosen group (null: "Без группы"); undefined while none is chosen.
  to: string | null | undefined;
  back: string | null;
}

interface DetailsProps {
  app: LibraryApp;
  snapshot: LibrarySnapshot;
  packages: SavedPackage[];
  notInStore: ReadonlySet<string>;
  account: string | null;
  email: string | null;
  session: LibrarySession | null;
  selectionMode: boolean;
  busy: boolean;
  error: string;
  confirm: "app" | "files" | null;
  status: string | undefined;
  checking: string | null;
  checkFailure: { id: string; text: string } | null;
  onClose: () => void;
  onCheck: (appStoreId: string) => void;
  onConfirm: (c: "app" | "files" | null) => void;
  onDelete: () => void;
  onMove: () => void;
  onInstall: () => void;
}

const WAIT_TRANSFER = "Дождитесь окончания переноса";

export function DetailsSheet(p: DetailsProps) {
  const { app, session } = p;
  const locked = !!session && (session.transferOpen || session.busy);
  const loginBusy = !!session?.authenticating;
  const groupName = app.groupId ? p.snapshot.groups.find((g) => g.id === app.groupId)?.name ?? "Без группы" : "Без группы";
  const versions = app.versions.map((v) => v.version).filter((v) => v);
  const emails = [...accountsOfApp(app, p.packages)];
  const filesUnderChosen = totalPackageSize(app, p.packages, p.account);
  const filesAll = totalPackageSize(app, p.packages);
  const id = app.appStoreId;

  return (
    <LibrarySheet label={app.name} onClose={p.onClose} busy={p.busy}>
      <div className="tk-ld-head">
        <AppIconGlyph card={{ id: app.bundleId, name: app.name }} src={app.icon} />
        <div>
          <h2>{app.name}</h2>
          {app.version && app.versions.length === 0 && <span className="tk-mut">Версия {app.version}</span>}
        </div>
        <span className="tk-sp" />
        <button type="button" className="tk-iconbtn" aria-label="Закрыть" disabled={p.busy} onClick={p.onClose}>
          <Icon name="x" />
        </button>
      </div>
      <dl className="tk-ld-list">
        <dt>Группа</dt>
        <dd>
          {groupName}
          {!p.selectionMode && (
            <button type="button" className="tk-lnk" onClick={p.onMove}>Изменить</button>
          )}
        </dd>
        <dt>App Store</dt>
        <dd>
          {!id ? "Нет данных App Store — скачать не получится" : p.notInStore.has(id) ? "Нет ни в российском, ни в американском" : "Проверим при установке"}
        </dd>
        {isDesktop && id && (
          <>
            <dt>Покупка</dt>
            <dd className="tk-ld-buy">
              {p.checking === id ? (
                <span className="tk-mut"><Icon name="loader" className="spinning" />Спрашиваем Apple…</span>
              ) : p.email ? (
                <>
                  {purchaseTag(p.status) ?? <span className="tk-mut">Не проверено для {shortenEmail(p.email, 24)}</span>}
                  <button type="button" className="tk-lnk" disabled={locked || p.checking !== null || loginBusy}
                    title={locked ? WAIT_TRANSFER : undefined} onClick={() => p.onCheck(id)}>
                    {p.status === undefined ? "Проверить" : "Проверить снова"}
                  </button>
                </>
              ) : (
                <>
                  <span className="tk-mut">Войдите в Apple ID, чтобы проверить</span>
                  <button type="button" className="tk-lnk" disabled={locked || loginBusy} onClick={() => session?.requestLogin()}>Войти</button>
                </>
              )}
              {p.checkFailure?.id === id && <span className="tk-lerr" role="alert">{p.checkFailure.text}</span>}
            </dd>
          </>
        )}
        <dt>Сохранено</dt>
        <dd>{formatDate(app.savedAt)}</dd>
        {app.updatedAt !== app.savedAt && (
          <>
            <dt>Обновлено</dt>
            <dd>{formatDate(app.updatedAt)}</dd>
          </>
        )}
        {app.lastInstalledAt && (
          <>
            <dt>Последняя установка</dt>
            <dd>{formatDate(app.lastInstalledAt)}</dd>
          </>
        )}
      </dl>
      {versions.length > 0 && (
        <section className="tk-ld-sec">
          <div className="tk-cap">Встречались версии</div>
          <div>{versions.join(", ")}</div>
        </section>
      )}
      <section className="tk-ld-sec">
        <div className="tk-cap">По Apple ID</div>
        {emails.length === 0 && <p className="tk-mut">Сохранено без аккаунта.</p>}
        {emails.map((e) => {
          const shown = accountEmailDisplay(e, p.email);
          const size = largestPackageSize(app, p.packages, e);
          return (
            <div key={e} className="tk-arow">
              <AccountAvatar email={shown} account={e} />
              <span className="tk-atx">
                <b title={shown}>{shortenEmail(shown, 32)}</b>
                <small>{e === p.email ? "вход выполнен" : "не в аккаунте"}</small>
              </span>
              <span className={"tk-fchip" + (size > 0 ? " ok" : "")}>{size > 0 ? formatSize(size) : "Без файла"}</span>
            </div>
          );
        })}
      </section>
      {p.confirm === null ? (
        <div className="tk-mrow">
          {!p.selectionMode && (
            <>
              <button type="button" className="tk-dbtn danger" disabled={locked} title={locked ? WAIT_TRANSFER : undefined} onClick={() => p.onConfirm("app")}>
                Удалить
              </button>
              {filesUnderChosen > 0 && (
                <button type="button" className="tk-dbtn sec" disabled={locked} title={locked ? WAIT_TRANSFER : undefined} onClick={() => p.onConfirm("files")}>
                  Удалить файлы
                </button>
              )}
            </>
          )}
          <span className="tk-sp" />
          <button type="button" className="tk-dbtn primary" onClick={p.onInstall}>{p.selectionMode ? "Добавить" : "Установить"}</button>
        </div>
      ) : (
        <div className="tk-lconfirm" role="group" aria-label="Подтверждение удаления">
          {p.confirm === "app" ? (
            <p>
              {"Удалить «" + app.name + "» из библиотеки?"}
              {filesAll > 0 && <><br />{"Вместе с сохранёнными файлами (" + formatSize(filesAll) + ")."}</>}
            </p>
          ) : (
            <p>
              {"Удалить сохранённые файлы" +
                (p.account ? " под " + shortenEmail(accountEmailDisplay(p.account, p.email), 28) : "") +
                " (" + formatSize(filesUnderChosen) + ")?"}
              <br />
              Данные приложения останутся в библиотеке.
            </p>
          )}
          {p.error && <p className="tk-lerr" role="alert">{p.error}</p>}
          <div className="tk-mrow">
            <span className="tk-sp" />
            <button type="button" className="tk-dbtn sec" disabled={p.busy} onClick={() => p.onConfirm(null)}>Отмена</button>
            <button type="button" className="tk-dbtn danger" disabled={p.busy} onClick={p.onDelete}>{p.busy ? "Удаляем…" : "Удалить"}</button>
          </div>
        </div>
      )}
    </LibrarySheet>
  );
}

export function MoveDialog({ request, snapshot, busy, error, onChoose, onCancel, onMove }: {
  request: MoveRequest;
  snapshot: LibrarySnapshot;
  busy: boolean;
  error: string;
  onChoose: (to: string | null) => void;
  onCancel: () => void;
  onMove: () => void;
}) {
  const one = request.ids.length === 1 ? snapshot.apps.find((a) => a.bundleId === request.ids[0]) : undefined;
  const options: { id: string | null; name: string }[] = [{ id: null, name: "Без группы" }, ...snapshot.groups];
  return (
    <LibrarySheet label="Переместить в группу" onClose={onCancel} busy={busy}>
      <h2>Переместить в группу</h2>
      <p className="tk-mut">{request.ids.length === 1 ? one?.name ?? request.ids[0] : "Отмечено приложений: " + request.ids.length}</p>
      <div className="tk-gpick" role="radiogroup" aria-label="Группа">
        {options.map((o) => {
          const on = o.id === request.to;
          return (
            <button key={o.id ?? ""} type="button" role="radio" aria-checked={on} className={"tk-gopt" + (on ? " on" : "")} onClick={() => onChoose(o.id)}>
              <Icon name="folder" />
              <span>{o.name}</span>
              {on && <Icon name="check" />}
            </button>
          );
        })}
      </div>
      {error && <p className="tk-lerr" role="alert">{error}</p>}
      <div className="tk-mrow">
        <span className="tk-sp" />
        <button type="button" className="tk-dbtn sec" disabled={busy} onClick={onCancel}>Отмена</button>
        <button type="button" className="tk-dbtn primary" disabled={busy || request.to === undefined} onClick={onMove}>Переместить</button>
      </div>
    </LibrarySheet>
  );
}
