// The catalog of the maker's server: which applications it offers, which are in
// the library already, which the signed-in Apple ID may download, and the
// hand-over of chosen ones to the transfer page.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText, isDesktop, listenEvent } from "../bridge/native";
import {
  catalogCached, catalogCheckAll, catalogCheckCancel, catalogIconData, catalogList, catalogTakeAll,
  type CatalogApp, type CatalogCheckEvent, type CatalogDocument,
} from "../bridge/library";
import { AppIconGlyph, lineBreaks } from "../transfer/grid";
import { Icon } from "../transfer/icons";
import { catalogMatchKeys, catalogStatsRows, filterCatalog, groupCatalogApps, inLibrary, stillOffered, type CatalogKind, type LibraryHandOver } from "./lists";
import { GroupMenu, LibraryFrame, SearchField, SelectionDock, useAccountStatuses, useAlive, useDismiss, type StatusMemo } from "./parts";
import { accountIdentity, useOptionalAppleSession } from "./session";
import type { HandOver } from "./handOver";

type Phase =
  | { kind: "loading" }
  | { kind: "offline" }
  | { kind: "error"; message: string }
  | { kind: "ready"; doc: CatalogDocument; stale: boolean };

const ICONS_PER_CALL = 24;
const OCCUPIED = "Дождитесь окончания переноса или входа";

// Check verdicts outlive the tab for as long as the same Apple ID is signed in.
const statusMemo: StatusMemo = { identity: null, statuses: {} };

export interface CatalogTabProps {
  tabs: ReactNode;
  owned: string[];
  onCount: (n: number) => void;
  onInstall: HandOver;
}

export function CatalogTab({ tabs, owned, onCount, onInstall }: CatalogTabProps) {
  const session = useOptionalAppleSession();
  const identity = accountIdentity(session);
  const occupied = !!session && (session.busy || session.authenticating || session.transferOpen);

  const [phase, setPhase] = useState<Phase>(isDesktop ? { kind: "loading" } : { kind: "offline" });
  const [refresh, setRefresh] = useState(0);
  const [icons, setIcons] = useState<Record<string, string | null>>({});
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<CatalogKind>("all");
  const [group, setGroup] = useState("all");
  const [menuOpen, setMenuOpen] = useState(false);
  const [selection, setSelection] = useState<string[]>([]);
  const [matchKeys, setMatchKeys] = useState<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [singleKey, setSingleKey] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [preparing, setPreparing] = useState(false);
  const running = useRef(false);
  // A check asked for while signed out goes on once the sign-in is done
  // (`asked`: the sign-in dialog has opened since).
  const pendingCheck = useRef<{ single: string | null; asked: boolean } | null>(null);
  const alive = useAlive();
  const onCountRef = useRef(onCount);
  onCountRef.current = onCount;

  const [statuses, setStatuses] = useAccountStatuses(statusMemo, identity, () => setSelection([]));

  // Leaving the tab drops late answers and stops a running check.
  useEffect(
    () => () => {
      if (running.current) catalogCheckCancel().catch(() => {});
    },
    [],
  );

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    catalogCached().then(
      (doc) => {
        if (!live || !doc) return;
        setPhase((p) => (p.kind === "ready" ? p : { kind: "ready", doc, stale: false }));
        onCountRef.current(doc.apps.length);
      },
      () => {},
    );
    catalogList().then(
      (doc) => {
        if (!live) return;
        if (!doc.available) {
          setPhase({ kind: "offline" });
          return;
        }
        setPhase({ kind: "ready", doc, stale: doc.stale });
        onCountRef.current(doc.apps.length);
        const keys = new Set(doc.apps.map((a) => a.key));
        setStatuses((s) => {
          const next = { ...s };
          for (const [k, v] of Object.entries(s)) if (v === "gone" && keys.has(k)) delete next[k];
          return next;
        });
      },
      (err) => {
        if (!live) return;
        setPhase((p) => (p.kind === "ready" ? { ...p, stale: true } : { kind: "error", message: errorText(err) }));
      },
    );
    return () => {
      live = false;
    };
  }, [refresh, setStatuses]);

  const ownedKey = owned.join("\n");
  useEffect(() => {
    let live = true;
    catalogMatchKeys(ownedKey ? ownedKey.split("\n") : []).then((keys) => live && setMatchKeys(keys), () => {});
    return () => {
      live = false;
    };
  }, [ownedKey]);

  const doc = phase.kind === "ready" ? phase.doc : null;
  const iconIds = useMemo(() => [...new Set((doc?.apps ?? []).map((a) => a.iconSha256).filter((s): s is string => !!s))], [doc]);
  const iconKey = iconIds.join(",");
  useEffect(() => {
    if (!isDesktop || !iconKey) return;
    let live = true;
    (async () => {
      const ids = iconKey.split(",");
      for (let i = 0; i < ids.length && live; i += ICONS_PER_CALL) {
        const part = ids.slice(i, i + ICONS_PER_CALL);
        try {
          const answer = await catalogIconData(part);
          if (!live) return;
          setIcons((m) => {
            const next = { ...m };
            part.forEach((id, j) => (next[id] = answer[j] ?? null));
            return next;
          });
        } catch {
          // A failed group keeps its letters.
        }
      }
    })();
    return () => {
      live = false;
    };
  }, [iconKey]);

  useEffect(() => {
    if (!isDesktop) return;
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listenEvent<CatalogCheckEvent>("catalog-check", ({ payload }) => {
      if (!payload || typeof payload.key !== "string") return;
      const { key, status } = payload;
      setStatuses((s) => ({ ...s, [key]: status }));
      setProgress((p) => (p ? { ...p, done: p.done + 1 } : p));
      if (status === "available") setSelection((s) => (s.includes(key) ? s : [...s, key]));
      else if (status !== "unknown") setSelection((s) => s.filter((k) => k !== key));
    }).then(
      (un) => {
        if (gone) un().catch(() => {});
        else stop = un;
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.().catch(() => {});
    };
  }, [setStatuses]);

  const apps = useMemo(() => doc?.apps ?? [], [doc]);
  const needsCheck = (a: CatalogApp) => statuses[a.key] === undefined || statuses[a.key] === "unknown";
  const toCheck = apps.filter(needsCheck);

  const runCheck = async (single: CatalogApp | null) => {
    if (!identity) {
      pendingCheck.current = { single: single?.key ?? null, asked: false };
      session?.requestLogin();
      return;
    }
    const keys = single ? [single.key] : toCheck.map((a) => a.key);
    if (keys.length === 0 || running.current) return;
    setNote("");
    setProgress({ done: 0, total: keys.length });
    setSingleKey(single?.key ?? null);
    running.current = true;
    try {
      const answer = await catalogCheckAll(keys);
      if (!alive.current) return;
      const stop = answer?.stop;
      if (stop && stop[0] !== "cancelled") {
        setNote(stop[1]);
        if (stop[0] === "apple_login") session?.requestLogin();
      }
    } catch (err) {
      if (alive.current) setNote(errorText(err));
    } finally {
      running.current = false;
      if (alive.current) {
        setProgress(null);
        setSingleKey(null);
      }
    }
  };

  const authenticating = !!session?.authenticating;
  useEffect(() => {
    const pending = pendingCheck.current;
    if (!pending) return;
    if (identity) {
      pendingCheck.current = null;
      void runCheck(pending.single === null ? null : (apps.find((a) => a.key === pending.single) ?? null));
    } else if (authenticating) pending.asked = true;
    else if (pending.asked) pendingCheck.current = null; // the sign-in was cancelled
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [identity, authenticating]);

  const install = async () => {
    setPreparing(true);
    setNote("");
    try {
      const chosen = selection.map((k) => apps.find((a) => a.key === k)).filter((a): a is CatalogApp => !!a);
      const items = await catalogTakeAll(chosen.map((a) => a.key));
      if (!alive.current) return;
      const pairs = items
        .map((item) => ({ item, app: chosen.find((a) => a.key === item.key) }))
        .filter((p): p is { item: typeof p.item; app: CatalogApp } => !!p.app);
      if (pairs.length === 0) {
        setNote("Эти приложения сняты с публикации. Обновите каталог.");
        return;
      }
      const list: LibraryHandOver[] = pairs.map(({ item, app }) => ({
        bundleId: item.bundleId,
        appStoreId: item.appStoreId,
        name: app.name,
        version: app.version || "",
        fromCatalog: true,
        versionSource: "library",
        catalogKey: app.key,
      }));
      const iconMap: Record<string, string | null> = {};
      for (const { item, app } of pairs) iconMap[item.bundleId] = app.iconSha256 ? icons[app.iconSha256] ?? null : null;
      onInstall(list, iconMap);
    } catch (err) {
      if (alive.current) setNote(errorText(err));
    } finally {
      if (alive.current) setPreparing(false);
    }
  };

  const menuRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useDismiss(menuOpen, menuRef, closeMenu);

  const shown = filterCatalog(apps, { query, kind, group, selected: selection, library: matchKeys, statuses });
  const sections = group === "all" ? groupCatalogApps(shown, doc?.groups ?? []) : [];
  const named = sections.some((s) => s.name !== null);
  const selectable = shown.filter((a) => stillOffered(statuses[a.key]));
  const allSelected = selectable.length > 0 && selectable.every((a) => selection.includes(a.key));
  const toggleAll = () =>
    setSelection((s) =>
      allSelected ? s.filter((k) => !selectable.some((a) => a.key === k)) : [...s, ...selectable.map((a) => a.key).filter((k) => !s.includes(k))],
    );
  const toggle = (key: string) => setSelection((s) => (s.includes(key) ? s.filter((k) => k !== key) : [...s, key]));
  const availableCount = apps.filter((a) => statuses[a.key] === "available").length;
  const inLibCount = apps.filter((a) => inLibrary(a, matchKeys)).length;
  const groupCount = (g: string) => (g === "all" ? apps.length : apps.filter((a) => a.group === g).length);
  const checkRunning = progress !== null;

  const card = (app: CatalogApp) => {
    const status = statuses[app.key];
    const canSelect = stillOffered(status);
    const selected = canSelect && selection.includes(app.key);
    const checkable = isDesktop && needsCheck(app);
    const tag =
      status === "available" ? <span className="tk-tag ok"><Icon name="check" size={12} />Доступно</span>
      : status === "unavailable" ? <span className="tk-tag">Нет в покупках</span>
      : status === "unknown" ? <span className="tk-tag warn"><Icon name="help" size={12} />Не проверено</span>
      : status === "gone" ? <span className="tk-tag">Снято с публикации</span>
      : <span className="tk-tag miss"><Icon name="cloud-off" size={12} />Нет в App Store</span>;
    return (
      <div key={app.key} className={"tk-card tk-libcard" + (selected ? " sel" : "") + (status === "unavailable" ? " nobuy" : "") + (checkable && status === "unknown" ? " rechk" : "") + (canSelect ? "" : " off")}>
        <button type="button" className="tk-hit" disabled={!canSelect} aria-pressed={canSelect ? selected : undefined}
          aria-label={app.tag ? app.name + ", " + app.tag : app.name} onClick={() => toggle(app.key)}>
          {canSelect && <span className="tk-tick"><Icon name="check" size={14} /></span>}
          <AppIconGlyph card={{ id: app.key, name: app.name, badge: "miss" }} src={app.iconSha256 ? icons[app.iconSha256] : null} />
          <span className="tk-nm">
            {app.name}
            {app.tag && <> <span className="tk-ntag">{app.tag}</span></>}
          </span>
          {!named && <span className="tk-vr tk-cat">{app.group ?? "Без группы"}</span>}
          {/* Never checked: the check button takes the tag's place. After an
              unanswered check the verdict stays in words above "Проверить снова". */}
          <span className="tk-st" style={checkable && status !== "unknown" ? { visibility: "hidden" } : undefined}>{tag}</span>
        </button>
        {checkable &&
          (singleKey === app.key ? (
            <span className="tk-cchk run" role="status"><Icon name="loader" size={12} className="spinning" />Проверяем…</span>
          ) : (
            <button type="button" className="tk-cchk" disabled={occupied || checkRunning} aria-label={"Проверить доступность: " + app.name}
              title={occupied ? OCCUPIED : "Есть ли приложение в покупках вашего Apple ID"} onClick={() => runCheck(app)}>
              {status === "unknown" ? "Проверить снова" : "Проверить"}
            </button>
          ))}
        {status === "unavailable" && <span className="tk-stamp">Недоступно</span>}
        {inLibrary(app, matchKeys) && (
          <span className="tk-lib on tk-inlib" title="Уже в вашей библиотеке" aria-label="Уже в вашей библиотеке" role="img">
            <Icon name="bookmark" />
          </span>
        )}
      </div>
    );
  };

  const everyAvailable = selection.length > 0 && selection.every((k) => statuses[k] === "available");
  return (
    <LibraryFrame
      label="Каталог"
      lines={["Нет старого телефона и нечего сохранить? Найдите знакомую иконку.", "Поставим приложение, если оно есть в покупках вашего Apple ID."]}
      stats={apps.length > 0 ? catalogStatsRows(apps, matchKeys, statuses) : null}
      head={
        <>
          {phase.kind === "ready" && phase.stale && <p className="tk-lh-note">Сервер сейчас недоступен — показан сохранённый каталог.</p>}
          {tabs}
        </>
      }>
      <section className="tk-apps" aria-label="Каталог">
        {phase.kind === "loading" && <p className="tk-note">Загружаем каталог…</p>}
        {phase.kind === "offline" && (
          <div className="tk-gridempty">
            <span className="tk-rico q"><Icon name="cloud-off" /></span>
            <h3>Каталог появится после подключения к серверу</h3>
            <p>Мои приложения работают и без сервера.</p>
          </div>
        )}
        {phase.kind === "error" && (
          <div className="tk-gridempty">
            <h3>Не удалось загрузить каталог</h3>
            <p>{phase.message}</p>
            <button type="button" className="tk-btn sec" onClick={() => setRefresh((n) => n + 1)}>Повторить</button>
          </div>
        )}
        {doc && apps.length === 0 && (
          <div className="tk-gridempty">
            <h3>Каталог пока пуст</h3>
            <p>{lineBreaks(["Здесь появятся приложения, которых нет в App Store.", "Их можно поставить, если покупка есть в Apple ID."])}</p>
          </div>
        )}
        {apps.length > 0 && (
          <>
            <div className="tk-tools">
              <div className="tk-row1">
                <SearchField value={query} onChange={setQuery} placeholder="Название или группа" label="Поиск в каталоге" />
                <div className="tk-chips" role="group" aria-label="Фильтр">
                  {([["all", "Все", apps.length], ["inlib", "В библиотеке", inLibCount], ...(availableCount ? [["avail", "Доступные", availableCount]] : []), ["sel", "Отмеченные", selection.length]] as [CatalogKind, string, number][]).map(
                    ([k, label, count]) => (
                      <button key={k} type="button" className={"tk-chip" + (kind === k ? " on" : "")} aria-pressed={kind === k} onClick={() => setKind(k)}>
                        {label} <span className="tk-c">{count}</span>
                      </button>
                    ),
                  )}
                </div>
                {doc!.groups.length > 0 && (
                  <GroupMenu menuRef={menuRef} open={menuOpen} onToggle={() => setMenuOpen((o) => !o)}
                    label={group === "all" ? "Все группы" : group} count={groupCount(group)} current={group}
                    options={[{ id: "all", label: "Все группы", count: apps.length }, ...doc!.groups.map((g) => ({ id: g, label: g, count: groupCount(g) }))]}
                    onChoose={(id) => {
                      setGroup(id);
                      closeMenu();
                    }} />
                )}
                <span className="tk-sp" />
                {toCheck.length === 0 && !checkRunning ? (
                  <span className="tk-checkrun"><Icon name="check" />Проверено для этого Apple ID</span>
                ) : checkRunning && singleKey === null ? (
                  <span className="tk-checkrun" role="status">
                    <Icon name="loader" className="spinning" />
                    Проверено {progress!.done} из {progress!.total}
                    <button type="button" className="tk-lnk" onClick={() => catalogCheckCancel().catch(() => {})}>Остановить</button>
                  </span>
                ) : (
                  <button type="button" className="tk-btn sm tk-checkbtn" disabled={occupied || checkRunning} title={occupied ? OCCUPIED : undefined}
                    onClick={() => runCheck(null)}>
                    {toCheck.length === apps.length ? "Проверить доступность" : "Проверить оставшиеся " + toCheck.length}
                  </button>
                )}
                {selectable.length > 0 && (
                  <button type="button" className="tk-lnk" onClick={toggleAll}>{allSelected ? "Снять отметки" : "Отметить все"}</button>
                )}
              </div>
              {note && <p className="tk-catnote" role="status">{note}</p>}
            </div>
            {shown.length === 0 ? (
              <div className="tk-gridempty">
                <h3>Ничего не найдено</h3>
                <p>Попробуйте другое название или группу.</p>
              </div>
            ) : named ? (
              sections.map((s) => (
                <section key={s.name ?? ""} className="tk-sec" aria-label={s.name ?? "Другие"}>
                  <h2 className="tk-cap">{s.name ?? "Другие"}</h2>
                  <div className="tk-grid">{s.apps.map(card)}</div>
                </section>
              ))
            ) : (
              <div className="tk-grid">{shown.map(card)}</div>
            )}
          </>
        )}
      </section>
      {selection.length > 0 && (
        <SelectionDock
          title={<>Из каталога: <span className="tk-num">{selection.length}</span></>}
          lines={[
            "Добавим к переносу на подключённый iPhone.",
            everyAvailable ? "Все отмеченные есть в покупках вашего Apple ID." : "Поставим, если приложение есть в покупках вашего Apple ID.",
          ]}>
          <button type="button" className="tk-dbtn sec" onClick={() => setSelection([])}>Снять выбор</button>
          <button type="button" className="tk-dbtn primary" disabled={preparing || checkRunning} onClick={install}>
            {preparing ? "Готовим…" : "Установить"} <span className="tk-cnt tk-num">{selection.length}</span>
          </button>
        </SelectionDock>
      )}
    </LibraryFrame>
  );
}
