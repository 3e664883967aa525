// The library page: the applications the user saved or installed, with their
// saved files per Apple ID, filters, groups and a hand-over to the transfer
// page. In picker mode the same list is the content of the library picker.
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { errorText, isDesktop } from "../bridge/native";
import { cachedAvailability, deleteInstallPackages, listInstallPackages, purchaseCheck, type SavedPackage } from "../bridge/library";
import { showToast, ToastHost } from "../bridge/toast";
import { AppIconGlyph, lineBreaks } from "../transfer/grid";
import { Icon } from "../transfer/icons";
import { formatSize, pluralRu } from "../transfer/wording";
import {
  createLibraryGroup, libraryErrorText, moveToGroup, readLibrary, removeFromLibrary,
  type LibraryApp, type LibrarySnapshot,
} from "./client";
import {
  accountsOfApp, appHasAccount, commonGroup, filterLibrary, largestPackageSize, libraryAccounts, libraryEntryForTransfer,
  libraryStatsRows, packageFor, packagesOf, type LibraryKind,
} from "./lists";
import { AccountAvatar } from "../session/AccountAvatar";
import { accountEmailDisplay, accountIdentity, signedInEmail, useOptionalAppleSession } from "./session";
import { DetailsSheet, MoveDialog, type MoveRequest } from "./DetailsSheet";
import { CatalogTab } from "./CatalogTab";
import type { HandOver } from "./handOver";
import { formatDate, GroupMenu, LibraryFrame, SelectionDock, purchaseTag, SearchField, TabList, useAccountStatuses, useAlive, useDismiss, type StatusMemo } from "./parts";
import "./library.css";

export interface LibraryScreenProps {
  selectionMode?: boolean;
  onInstall?: HandOver;
  onChooseApps?: () => void;
}

// Purchase verdicts outlive the page for as long as the same Apple ID is signed in.
const purchaseMemo: StatusMemo = { identity: null, statuses: {} };

const KIND_LABELS: [LibraryKind, string][] = [["all", "Все"], ["file", "С файлом"], ["meta", "Без файла"], ["sel", "Отмеченные"]];

export function LibraryScreen({ selectionMode = false, onInstall, onChooseApps }: LibraryScreenProps) {
  const session = useOptionalAppleSession();
  const email = signedInEmail(session);
  const identity = accountIdentity(session);

  const [snapshot, setSnapshot] = useState<LibrarySnapshot | null>(null);
  const [packages, setPackages] = useState<SavedPackage[]>([]);
  const [notInStore, setNotInStore] = useState<ReadonlySet<string>>(new Set());
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<LibraryKind>("all");
  const [group, setGroup] = useState("all");
  const [account, setAccount] = useState<string | null>(null);
  const [selection, setSelection] = useState<string[]>([]);
  const [details, setDetails] = useState<string | null>(null);
  const [move, setMove] = useState<MoveRequest | null>(null);
  const [confirm, setConfirm] = useState<"app" | "files" | null>(null);
  const [checking, setChecking] = useState<string | null>(null);
  const [checkFailure, setCheckFailure] = useState<{ id: string; text: string } | null>(null);
  const [tab, setTab] = useState<"mine" | "catalog">("mine");
  const [catalogCount, setCatalogCount] = useState<number | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [newName, setNewName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const alive = useAlive();
  // A change of Apple ID forgets every verdict.
  const [statuses, setStatuses] = useAccountStatuses(purchaseMemo, identity, () => setCheckFailure(null));

  const load = useCallback(() => {
    setError("");
    readLibrary().then(
      (s) => alive.current && setSnapshot(s),
      (e) => alive.current && setError(libraryErrorText(e)),
    );
  }, [alive]);

  useEffect(() => {
    load();
    if (isDesktop) listInstallPackages().then((p) => alive.current && setPackages(p), () => {});
  }, [load, alive]);

  // Cached App Store verdicts only: nothing is asked of Apple from this page.
  const storeIds = useMemo(
    () => [...new Set((snapshot?.apps ?? []).map((a) => a.appStoreId).filter((id): id is string => !!id))],
    [snapshot],
  );
  useEffect(() => {
    if (!isDesktop || storeIds.length === 0) return;
    let live = true;
    Promise.all([cachedAvailability(storeIds, "ru"), cachedAvailability(storeIds, "us")]).then(
      ([ru, us]) => {
        if (!live) return;
        const missingRu = new Set(ru.filter((a) => a.status === "notFound").map((a) => a.appStoreId));
        setNotInStore(new Set(us.filter((a) => a.status === "notFound" && missingRu.has(a.appStoreId)).map((a) => a.appStoreId)));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [storeIds]);

  const apps = useMemo(() => snapshot?.apps ?? [], [snapshot]);
  const groups = snapshot?.groups ?? [];
  const entries = useMemo(() => libraryAccounts(apps, packages, email), [apps, packages, email]);
  useEffect(() => {
    if (account !== null && !entries.some((e) => e.email === account)) setAccount(null);
  }, [account, entries]);

  const accountApps = useMemo(() => (account ? apps.filter((a) => appHasAccount(a, packages, account)) : apps), [apps, packages, account]);
  const shown = useMemo(
    () => filterLibrary(apps, packages, { query, account, kind, group, selected: selection }),
    [apps, packages, query, account, kind, group, selection],
  );
  const stats = useMemo(() => libraryStatsRows(apps, packages, account, notInStore), [apps, packages, account, notInStore]);

  const handOver = (list: LibraryApp[]) => {
    const icons: Record<string, string | null> = {};
    for (const a of list) icons[a.bundleId] = a.icon ?? null;
    onInstall?.(list.map(libraryEntryForTransfer), icons);
  };
  const selectedApps = () => selection.map((id) => apps.find((a) => a.bundleId === id)).filter((a): a is LibraryApp => !!a);
  const toggle = (id: string) => setSelection((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const allShownSelected = shown.length > 0 && shown.every((a) => selection.includes(a.bundleId));
  const toggleAll = () =>
    setSelection((s) => {
      if (allShownSelected) return s.filter((id) => !shown.some((a) => a.bundleId === id));
      return [...s, ...shown.map((a) => a.bundleId).filter((id) => !s.includes(id))];
    });

  // Group menu and the new-group form.
  const menuRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => {
    setMenuOpen(false);
    setFormOpen(false);
  }, []);
  useDismiss(menuOpen, menuRef, closeMenu);
  const createGroup = async (e: FormEvent) => {
    e.preventDefault();
    const name = newName.trim();
    if (!name || busy) return;
    setBusy(true);
    try {
      const created = await createLibraryGroup(name);
      if (!alive.current) return;
      setSnapshot((s) => (s && !s.groups.some((g) => g.id === created.id) ? { ...s, groups: [...s.groups, created] } : s));
      setGroup(created.id);
      setNewName("");
      closeMenu();
      showToast("Группа «" + created.name + "» создана");
    } catch (err) {
      if (alive.current) setError(libraryErrorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  // Purchase check of one App Store ID.
  const runPurchaseCheck = async (appStoreId: string) => {
    if (checking) return;
    if (!email) {
      session?.requestLogin();
      return;
    }
    setChecking(appStoreId);
    setCheckFailure(null);
    try {
      const r = await purchaseCheck(appStoreId);
      if (!alive.current) return;
      if (r.status === "stop") {
        setCheckFailure({ id: appStoreId, text: r.stop?.[1] || "Проверка не выполнена. Повторите." });
        if (r.stop?.[0] === "apple_login") session?.requestLogin();
      } else {
        setStatuses((s) => ({ ...s, [appStoreId]: r.status }));
      }
    } catch (err) {
      if (alive.current) setCheckFailure({ id: appStoreId, text: errorText(err) });
    } finally {
      if (alive.current) setChecking(null);
    }
  };

  const closeDetails = () => {
    setDetails(null);
    setConfirm(null);
    setError("");
    setCheckFailure(null);
  };

  const deleteConfirmed = async (app: LibraryApp) => {
    if (busy || !confirm) return;
    setBusy(true);
    setError("");
    try {
      const under = confirm === "app" ? null : account;
      const ids = [...new Set(packagesOf(app, packages, under).map((p) => p.appStoreId))];
      for (const id of ids) {
        const left = await deleteInstallPackages(app.bundleId, id, under);
        if (alive.current) setPackages(left);
      }
      if (confirm === "app") {
        const snap = await removeFromLibrary([app.bundleId]);
        if (!alive.current) return;
        setSnapshot(snap);
        setSelection((s) => s.filter((id) => id !== app.bundleId));
        setDetails(null);
        setConfirm(null);
        showToast("Удалено из библиотеки");
      } else {
        setConfirm(null);
        showToast("Файлы удалены. Данные приложения остались");
      }
    } catch (err) {
      if (!alive.current) return;
      setError(confirm === "app" ? libraryErrorText(err) : errorText(err));
      if (isDesktop) listInstallPackages().then((p) => alive.current && setPackages(p), () => {});
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const moveConfirmed = async () => {
    if (busy || !move || move.to === undefined) return;
    setBusy(true);
    setError("");
    try {
      const snap = await moveToGroup(move.ids, move.to);
      if (!alive.current) return;
      setSnapshot(snap);
      const name = move.to === null ? "Без группы" : snap.groups.find((g) => g.id === move.to)?.name ?? "Без группы";
      showToast("Перемещено в «" + name + "»");
      setDetails(move.back);
      setMove(null);
    } catch (err) {
      if (alive.current) setError(libraryErrorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const cancelMove = () => {
    setDetails(move?.back ?? null);
    setMove(null);
    setError("");
  };

  const switchTab = (t: "mine" | "catalog") => {
    setTab(t);
    closeDetails();
  };
  const tabs = selectionMode ? null : (
    <TabList
      label="Раздел библиотеки"
      current={tab}
      onChoose={switchTab}
      tabs={[
        { id: "mine", label: "Мои приложения", count: apps.length },
        { id: "catalog", label: "Каталог", count: catalogCount },
      ]}
    />
  );

  if (!selectionMode && tab === "catalog")
    return (
      <CatalogTab tabs={tabs} owned={apps.map((a) => a.bundleId)} onCount={setCatalogCount} onInstall={onInstall ?? (() => {})} />
    );

  const detailsApp = details ? apps.find((a) => a.bundleId === details) ?? null : null;
  const groupCount = (g: string) =>
    g === "all" ? accountApps.length : accountApps.filter((a) => (g === "none" ? a.groupId === null : a.groupId === g)).length;
  // A chosen group that holds nothing at all (not merely hidden by the other filters).
  const emptyGroup = group !== "all" && group !== "none" && !apps.some((a) => a.groupId === group) ? (groups.find((g) => g.id === group)?.name ?? null) : null;
  const groupLabel = group === "all" ? "Все группы" : group === "none" ? "Без группы" : groups.find((g) => g.id === group)?.name ?? "Все группы";

  const content = (
    <>
      {error && !move && (
        <p className="tk-lerr" role="alert">
          {error}
          <button type="button" className="tk-lnk" onClick={load}>Повторить</button>
        </p>
      )}
      {!snapshot && !error && <p className="tk-note">Открываем библиотеку…</p>}
      {snapshot && (
        <section className="tk-apps" aria-label="Приложения библиотеки">
          {/* An empty library still offers its groups: a new one can be made before anything is saved. */}
          {(apps.length > 0 || !selectionMode) && (
            <div className="tk-tools">
              <div className="tk-row1">
                {apps.length > 0 && <SearchField value={query} onChange={setQuery} placeholder="Название или Apple ID" label="Поиск в библиотеке" />}
                {apps.length > 0 && <div className="tk-chips" role="group" aria-label="Фильтр">
                  {KIND_LABELS.map(([k, label]) => {
                    const count =
                      k === "all" ? accountApps.length
                      : k === "file" ? accountApps.filter((a) => largestPackageSize(a, packages, account) > 0).length
                      : k === "meta" ? accountApps.filter((a) => largestPackageSize(a, packages, account) === 0).length
                      : accountApps.filter((a) => selection.includes(a.bundleId)).length;
                    return (
                      <button key={k} type="button" className={"tk-chip" + (kind === k ? " on" : "")} aria-pressed={kind === k} onClick={() => setKind(k)}>
                        {label} <span className="tk-c">{count}</span>
                      </button>
                    );
                  })}
                </div>}
                <GroupMenu
                  menuRef={menuRef}
                  open={menuOpen}
                  onToggle={() => setMenuOpen((o) => !o)}
                  label={groupLabel}
                  count={groupCount(group)}
                  options={[
                    { id: "all", label: "Все группы", count: groupCount("all") },
                    ...groups.map((g) => ({ id: g.id, label: g.name, count: groupCount(g.id) })),
                    { id: "none", label: "Без группы", count: groupCount("none") },
                  ]}
                  current={group}
                  onChoose={(id) => {
                    setGroup(id);
                    closeMenu();
                  }}
                >
                  {!selectionMode &&
                    (formOpen ? (
                      <form className="tk-ddnew" onSubmit={createGroup}>
                        <input autoFocus value={newName} maxLength={80} placeholder="Название группы" aria-label="Название новой группы"
                          onChange={(e) => setNewName(e.target.value)} />
                        <button type="submit" className="tk-btn sm" disabled={busy || !newName.trim()}>Создать</button>
                      </form>
                    ) : (
                      <button type="button" className="tk-ddopt add" onClick={() => setFormOpen(true)}>
                        <Icon name="folder-plus" />Новая группа
                      </button>
                    ))}
                </GroupMenu>
                {shown.length > 0 && (
                  <button type="button" className="tk-lnk" onClick={toggleAll}>{allShownSelected ? "Снять отметки" : "Отметить все"}</button>
                )}
              </div>
            </div>
          )}
          {apps.length > 0 && shown.length === 0 && (emptyGroup ? (
            <div className="tk-gridempty">
              <h3>В группе «{emptyGroup}» пока нет приложений</h3>
              <p>{lineBreaks(["Отметьте приложения в «Все группы» и нажмите «В группу»,", "или откройте приложение и измените его группу."])}</p>
            </div>
          ) : (
            <div className="tk-gridempty">
              <h3>Ничего не найдено</h3>
              <p>Измените запрос, фильтр, группу или Apple ID.</p>
            </div>
          ))}
          {apps.length === 0 && (
            <div className="tk-gridempty">
              <h3>Соберите свою библиотеку</h3>
              {selectionMode ? (
                <p>{lineBreaks(["Здесь только приложения, которые вы сохраняли или ставили.", "Общий каталог — в разделе «Библиотека», вкладка «Каталог»."])}</p>
              ) : (
                <>
                  <p>{lineBreaks([
                    "Подключите iPhone и сохраните приложения из списка.",
                    "Установленные появятся здесь сами, если в меню Apple ID включено «Хранить скачанные приложения».",
                  ])}</p>
                  <button type="button" className="tk-btn sec" onClick={() => onChooseApps?.()}>Выбрать приложения</button>
                </>
              )}
            </div>
          )}
          {shown.length > 0 && (
            <div className="tk-grid">
              {shown.map((app) => (
                <LibraryCard key={app.bundleId} app={app} packages={packages} account={account} email={email}
                  selected={selection.includes(app.bundleId)} status={app.appStoreId ? statuses[app.appStoreId] : undefined}
                  notInStore={!!app.appStoreId && notInStore.has(app.appStoreId)}
                  onToggle={() => toggle(app.bundleId)} onInfo={() => setDetails(app.bundleId)} />
              ))}
            </div>
          )}
        </section>
      )}
    </>
  );

  const sheets = (
    <>
      {detailsApp && (
        <DetailsSheet
          app={detailsApp} snapshot={snapshot!} packages={packages} notInStore={notInStore} account={account} email={email}
          session={session} selectionMode={selectionMode} busy={busy} error={error} confirm={confirm}
          status={detailsApp.appStoreId ? statuses[detailsApp.appStoreId] : undefined}
          checking={checking} checkFailure={checkFailure}
          onClose={closeDetails}
          onCheck={runPurchaseCheck}
          onConfirm={(c) => {
            setConfirm(c);
            setError("");
          }}
          onDelete={() => deleteConfirmed(detailsApp)}
          onMove={() => {
            setMove({ ids: [detailsApp.bundleId], to: detailsApp.groupId, back: detailsApp.bundleId });
            closeDetails();
          }}
          onInstall={() => {
            closeDetails();
            handOver([detailsApp]);
          }}
        />
      )}
      {move && snapshot && !selectionMode && (
        <MoveDialog request={move} snapshot={snapshot} busy={busy} error={error} onChoose={(to) => setMove({ ...move, to })}
          onCancel={cancelMove} onMove={moveConfirmed} />
      )}
    </>
  );

  if (selectionMode) {
    return (
      <div className="tk-libpick library-picker-content">
        {content}
        <div className="tk-mrow tk-pickbar">
          <span>{selection.length ? <>Отмечено <b className="tk-num">{selection.length}</b></> : "Отметьте приложения"}</span>
          <span className="tk-sp" />
          <button type="button" className="tk-dbtn primary" disabled={selection.length === 0} onClick={() => handOver(selectedApps())}>
            Добавить {selection.length > 0 && <span className="tk-cnt tk-num">{selection.length}</span>}
          </button>
        </div>
        {sheets}
      </div>
    );
  }

  const withFiles = email ? selectedApps().filter((a) => packageFor(packages, a, email)).length : 0;
  return (
    <LibraryFrame
      label="Библиотека"
      lines={["Приложения, которые вы сохраняли или уже ставили.", "Выберите Apple ID, чтобы увидеть, что ставилось с него и где есть файлы."]}
      stats={apps.length > 0 ? stats : null}
      head={
        <>
          {tabs}
          {apps.length > 0 && (
            <button type="button" className="tk-lh-add" onClick={() => onChooseApps?.()}>Добавить приложения</button>
          )}
        </>
      }>
      {entries.length > 0 && (
        <div className="tk-accstrip" role="group" aria-label="Apple ID">
          <button type="button" className={"tk-acard" + (account === null ? " on" : "")} aria-pressed={account === null}
            onClick={() => {
              setAccount(null);
              setKind("all");
            }}>
            <span className="tk-av plus"><Icon name="grid" /></span>
            <span className="tk-atx">
              <b>Все Apple ID</b>
              <small>{entries.length} {pluralRu(entries.length, "account")}</small>
            </span>
            <span className="tk-acnt">{apps.length}</span>
          </button>
          {entries.map((e) => (
            <button key={e.email} type="button" className={"tk-acard" + (account === e.email ? " on" : "")} aria-pressed={account === e.email}
              title={e.label}
              onClick={() => {
                setAccount(e.email);
                setKind("all");
              }}>
              <AccountAvatar email={e.label} account={e.email} />
              <span className="tk-atx">
                <b>{shortLabel(e.label, 26)}</b>
                <small>
                  <span className={"tk-dot" + (e.signedIn ? "" : " off")} />
                  {e.signedIn ? "вход выполнен" : "не в аккаунте"}
                  {e.files > 0 && " · файлов: " + e.files}
                </small>
              </span>
              <span className="tk-acnt">{e.apps}</span>
            </button>
          ))}
        </div>
      )}
      {content}
      {selection.length > 0 && (
        <SelectionDock
          title={<>Отмечено <span className="tk-num">{selection.length}</span></>}
          lines={[
            "Добавим к переносу на подключённый iPhone.",
            withFiles > 0
              ? `${withFiles} из ${selection.length} сохранены файлом под вашим Apple ID — их скачивать не придётся.`
              : "Перед скачиванием попросим войти в нужный Apple ID.",
          ]}>
          <button type="button" className="tk-dbtn sec" onClick={() => setSelection([])}>Снять выбор</button>
          <button type="button" className="tk-dbtn sec" onClick={() => setMove({ ids: [...selection], to: commonGroup(selectedApps()), back: null })}>В группу</button>
          <button type="button" className="tk-dbtn primary" onClick={() => handOver(selectedApps())}>
            Установить <span className="tk-cnt tk-num">{selection.length}</span>
          </button>
        </SelectionDock>
      )}
      {sheets}
      <ToastHost />
    </LibraryFrame>
  );
}

const shortLabel = (text: string, max: number) => (Array.from(text).length > max ? Array.from(text).slice(0, max - 1).join("") + "…" : text);

interface CardProps {
  app: LibraryApp;
  packages: SavedPackage[];
  account: string | null;
  email: string | null;
  selected: boolean;
  status: string | undefined;
  notInStore: boolean;
  onToggle: () => void;
  onInfo: () => void;
}

function LibraryCard({ app, packages, account, email, selected, status, notInStore, onToggle, onInfo }: CardProps) {
  const size = largestPackageSize(app, packages, account);
  const emails = [...accountsOfApp(app, packages)];
  const unavailable = status === "unavailable";
  const tag = purchaseTag(status);
  return (
    <div className={"tk-card tk-libcard" + (selected ? " sel" : "") + (unavailable ? " nobuy" : "")}>
      <button type="button" className="tk-hit" aria-pressed={selected} aria-label={app.name} onClick={onToggle}>
        <span className="tk-tick"><Icon name="check" size={14} /></span>
        <AppIconGlyph card={{ id: app.bundleId, name: app.name, badge: notInStore ? "miss" : null }} src={app.icon} />
        <span className="tk-nm">{app.name}</span>
        <span className="tk-st">
          {size > 0 ? (
            <span className="tk-fchip ok">Файл · {formatSize(size)}</span>
          ) : (
            <span className="tk-fchip">{account ? "Без файла" : "Только данные"}</span>
          )}
          {tag ??
            (account === null &&
              (emails.length > 0 ? (
                <span className="tk-avs" title={emails.map((e) => accountEmailDisplay(e, email)).join(", ")}>
                  {emails.slice(0, 4).map((e) => (
                    <AccountAvatar key={e} email={accountEmailDisplay(e, email)} account={e} className="tk-av tk-avi" />
                  ))}
                </span>
              ) : (
                <span className="tk-lfoot">{app.lastInstalledAt ? "Ставилось " + formatDate(app.lastInstalledAt) : "Ещё не ставилось"}</span>
              )))}
        </span>
      </button>
      {unavailable && <span className="tk-stamp">Недоступно</span>}
      <button type="button" className="tk-lib tk-linfo" aria-label={"Подробнее о приложении " + app.name} title="Подробнее" onClick={onInfo}>
        <Icon name="info" />
      </button>
    </div>
  );
}
