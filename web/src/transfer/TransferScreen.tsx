// The transfer page: finds and reads the phones, offers their applications
// with App Store verdicts, and opens a transfer queue for the chosen ones.
// It stays mounted while other pages are shown; the phone work runs only
// while it is the current page.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  connectedDeviceIds, devicePreview, errorText, getAppIcons, inspectEnvironment, invokeCommand, isDesktop, listApps,
  listDevices, listenEvent, placeholderScanSupported,
  type DeviceApp, type DeviceInfo,
} from "../bridge";
import type { LibraryApp as HandOverApp, PageProps } from "../frame/pages";
import { registerSelectionSource } from "../history/journal";
import { addVersionSightings, readLibrary, type LibraryApp as SavedApp, type ListedApp } from "../library/client";
import { LibraryPickerDialog, SaveToLibraryDialog } from "../library/LibraryDialogs";
import { useAppleSession } from "../session/AppleSession";
import { AppGrid, ListToolbar, StartDock } from "./AppList";
import {
  buildCandidates, carriedOver, clearSelection, defaultSelection, selectAll, selectMissing, toggleGroup, toggleOne,
  withEntries, type AddedApp, type Candidate, type SelectionState,
} from "./candidates";
import {
  assignRoles, chooseSingleRole, nextProbeDelay, NO_ROLES, placeholderCounts, swapRoles,
  type PhoneRoles, type PhoneScan, type ScanState,
} from "./phones";
import { PhonesPanel } from "./PhonesPanel";
import {
  forgetIconRequests, forgetPhoneRequests, hasMissingIcons, ICON_CHUNK, loadPhoneIcons, newIconBook, retryMissingIcons, runIconLoop,
  takeLibraryIcons, type IconPhone,
} from "./iconLoading";
import { dominantAccount, isPlaceholderApp } from "./purchaseAccount";
import type { RunApp } from "./runRows";
import { RunList, TransferDock, TransferRun } from "./TransferRun";
import {
  applyAnswers, catalogReport, checkLists, markNotFound, pendingPlaceholderCheck, planIconUploads, runAvailabilityCheck,
  sightingDevice, sightingKey, sightingsOf, storesOffering, storeVerdict, uploadIcons, type StoreAnswers,
} from "./verdicts";
import {
  appsVisible, buildListView, buildPhoneView, canStart, hidesStartDock, layoutOf, NO_FILTERS, startBarView, usesSections,
  visibleCandidates, type ListFilters, type StartBarInput,
} from "./views";
import "./transfer.css";

const TOOLS_MISSING = "Подключение к iPhone недоступно. Переустановите приложение и попробуйте снова.";

const EMPTY_SELECTION: SelectionState = { selected: [], touched: new Set(), offered: new Set() };

export function withStoreVerdicts(apps: readonly Candidate[], answers: StoreAnswers): RunApp[] {
  return apps.map((app) => {
    const v = app.fromCatalog ? "miss" : storeVerdict(app, answers);
    return { ...app, inAppStore: v === "store" ? true : v === "miss" ? false : null, storeIn: storesOffering(app, answers) };
  });
}

export function TransferScreen({ active = true, libraryRequest, onWorkflowBusy }: Pick<PageProps, "active" | "libraryRequest" | "onWorkflowBusy">) {
  const session = useAppleSession();
  // phones
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [roles, setRoles] = useState<PhoneRoles>(NO_ROLES);
  const [scans, setScans] = useState<Record<string, PhoneScan>>({});
  const [scanStates, setScanStates] = useState<Record<string, ScanState>>({});
  const [previews, setPreviews] = useState<Record<string, string>>({});
  const [scanning, setScanning] = useState(false);
  const [phoneError, setPhoneError] = useState("");
  const [scanSupported, setScanSupported] = useState(true);
  const [icons, setIcons] = useState<Record<string, string | null | undefined>>({});
  const [iconsMissing, setIconsMissing] = useState(false);
  const [iconsLoading, setIconsLoading] = useState(false);
  const [iconError, setIconError] = useState("");
  const [iconRound, setIconRound] = useState(0);
  // candidates and selection
  const [saved, setSaved] = useState<SavedApp[]>([]);
  const [additions, setAdditions] = useState<AddedApp[]>([]);
  const [addedIds, setAddedIds] = useState<Set<string>>(new Set());
  const [selection, setSelection] = useState<SelectionState>(EMPTY_SELECTION);
  const [pairKey, setPairKey] = useState<string | null>(null);
  // App Store
  const [answers, setAnswers] = useState<StoreAnswers>({});
  const [storeChecking, setStoreChecking] = useState(false);
  const [storeRetry, setStoreRetry] = useState(0);
  // list and run
  const [filters, setFilters] = useState<ListFilters>(NO_FILTERS);
  const [runApps, setRunApps] = useState<RunApp[] | null>(null);
  const [runKey, setRunKey] = useState(0);
  const [runTarget, setRunTarget] = useState("");
  const [installing, setInstalling] = useState(false);
  const [saveApps, setSaveApps] = useState<Candidate[] | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);

  const mounted = useRef(true);
  const devicesRef = useRef(devices);
  devicesRef.current = devices;
  const scansRef = useRef(scans);
  scansRef.current = scans;
  const rolesRef = useRef(roles);
  rolesRef.current = roles;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const generations = useRef(new Map<string, number>());
  const reads = useRef(new Map<string, { generation: number; promise: Promise<PhoneScan> }>());
  const autoRead = useRef(new Set<string>());
  const previewSet = useRef(new Set<string>());
  const envKey = useRef<string | null>(null);
  const refreshing = useRef({ running: false, pending: false, explicit: false });
  const iconBook = useRef(newIconBook());
  const secondChance = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const handledRequests = useRef(new Set<string>());
  // What a departed source left chosen, until the next pair takes it in.
  const carriedIds = useRef<string[]>([]);
  const installingRef = useRef(installing);
  installingRef.current = installing;
  const autoReadNow = useRef<((list: DeviceInfo[]) => void) | null>(null);
  const queueOpen = runApps !== null;
  // The book is changed in place; the page draws a copy of it.
  const syncIcons = useCallback(() => {
    if (!mounted.current) return;
    setIcons({ ...iconBook.current.icons });
    setIconsMissing(hasMissingIcons(iconBook.current));
  }, []);

  useEffect(() => {
    mounted.current = true;
    const timers = secondChance.current;
    return () => {
      mounted.current = false;
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, []);

  // ---- phones ----

  const applyDeviceList = useCallback((list: DeviceInfo[]) => {
    const old = devicesRef.current;
    if (JSON.stringify(old) === JSON.stringify(list)) return;
    const ids = new Set(list.map((d) => d.udid));
    for (const d of old) {
      if (ids.has(d.udid)) continue;
      generations.current.set(d.udid, (generations.current.get(d.udid) ?? 0) + 1);
      clearTimeout(secondChance.current.get(d.udid));
      secondChance.current.delete(d.udid);
      autoRead.current.delete(d.udid);
      previewSet.current.delete(d.udid);
      forgetPhoneRequests(iconBook.current, d.udid);
    }
    const keep = <T,>(m: Record<string, T>) => Object.fromEntries(Object.entries(m).filter(([k]) => ids.has(k)));
    const remaining = keep(scansRef.current);
    // The chosen applications of a departed source stay as added entries.
    const oldSource = rolesRef.current.sourceId;
    const departed = oldSource && !ids.has(oldSource) ? scansRef.current[oldSource] : undefined;
    if (departed) {
      const carried = carriedOver(candidatesRef.current, departed.apps, selectionRef.current.selected);
      if (carried.length) setAdditions((prev) => withEntries(prev, carried));
      carriedIds.current = carried.map((c) => c.bundleId);
    }
    devicesRef.current = list;
    scansRef.current = remaining;
    setDevices(list);
    setScans(remaining);
    setScanStates((s) => keep(s));
    setPreviews((s) => keep(s));
    setRoles((r) => assignRoles(r, list, placeholderCounts(remaining)));
    // A phone that may be read is read at once, not a render later.
    autoReadNow.current?.(list);
  }, []);

  const readPhoneApps = useCallback((device: DeviceInfo, force: boolean): Promise<PhoneScan> => {
    const udid = device.udid;
    const generation = generations.current.get(udid) ?? 0;
    const alive = () => mounted.current && devicesRef.current.some((d) => d.udid === udid) && (generations.current.get(udid) ?? 0) === generation;
    if (!alive()) return Promise.reject(new Error("iPhone отключён."));
    const inFlight = reads.current.get(udid);
    if (inFlight && inFlight.generation === generation) return inFlight.promise;
    if (!force && scansRef.current[udid]) return Promise.resolve(scansRef.current[udid]);
    setScanStates((s) => ({ ...s, [udid]: { loading: true } }));
    const entry = { generation, promise: null as unknown as Promise<PhoneScan> };
    entry.promise = (async () => {
      try {
        const apps = await listApps(udid);
        void addVersionSightings(apps as unknown as ListedApp[]).catch(() => undefined);
        if (!alive()) throw { code: "gone", message: "iPhone отключён во время чтения. Подключите его снова." };
        if (force) forgetPhoneRequests(iconBook.current, udid);
        const scan = { device, apps };
        if (!scansRef.current[udid] && !secondChance.current.has(udid)) {
          // Icons a phone did not give right after a read are asked once more later.
          secondChance.current.set(udid, setTimeout(() => {
            if (!mounted.current) return;
            const ids = new Set(apps.map((a) => a.bundleId));
            retryMissingIcons(iconBook.current, udid);
            for (const [id, owner] of uploads.current.pending) if (owner === udid && ids.has(id)) uploads.current.read.delete(id);
            setIconRound((n) => n + 1);
            setUploadRound((n) => n + 1);
          }, 45000));
        }
        const next = { ...scansRef.current, [udid]: scan };
        scansRef.current = next;
        setScans(next);
        setScanStates((s) => ({ ...s, [udid]: { loading: false } }));
        setRoles((r) => assignRoles(r, devicesRef.current, placeholderCounts(next)));
        return scan;
      } catch (e) {
        if (alive()) setScanStates((s) => ({ ...s, [udid]: { loading: false, error: errorText(e) } }));
        throw e;
      } finally {
        if (reads.current.get(udid) === entry) reads.current.delete(udid);
      }
    })();
    reads.current.set(udid, entry);
    return entry.promise;
  }, []);

  const refreshPhones = useCallback(async (explicit: boolean, force: boolean): Promise<void> => {
    const flags = refreshing.current;
    if (flags.running) {
      flags.pending = true;
      flags.explicit ||= explicit;
      return;
    }
    flags.running = true;
    if (explicit) setScanning(true);
    try {
      const ids = await connectedDeviceIds();
      if (!mounted.current) return;
      const present = new Set(ids);
      if (devicesRef.current.some((d) => !present.has(d.udid))) applyDeviceList(devicesRef.current.filter((d) => present.has(d.udid)));
      const key = [...ids].sort().join(",");
      if (explicit || force || key !== envKey.current) {
        const tools = await inspectEnvironment();
        if (tools.some((t) => t.name !== "ipatool" && !t.available)) throw { code: "missing_tool", message: TOOLS_MISSING };
        const list = ids.length ? await listDevices() : [];
        if (!mounted.current) return;
        envKey.current = key;
        applyDeviceList(list);
      }
      if (explicit && !installingRef.current) {
        for (const d of devicesRef.current.filter((x) => x.accessible).slice(0, 2)) void readPhoneApps(d, true).catch(() => undefined);
      }
      if (mounted.current) setPhoneError("");
    } catch (e) {
      if (mounted.current) setPhoneError(errorText(e));
    } finally {
      flags.running = false;
      if (mounted.current) setScanning(false);
      if (flags.pending) {
        const again = flags.explicit;
        flags.pending = false;
        flags.explicit = false;
        void refreshPhones(again, true);
      }
    }
  }, [applyDeviceList, readPhoneApps]);

  // Device watch: events (one refresh per 250 ms burst), else polling; focus refreshes.
  useEffect(() => {
    if (!active || !isDesktop) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let poll: ReturnType<typeof setInterval> | undefined;
    let unlisten: (() => Promise<void>) | undefined;
    const pollEvery = (always: boolean) => {
      poll = setInterval(() => {
        if (always || !document.hidden) void refreshPhones(false, false);
      }, 10000);
    };
    (async () => {
      try {
        unlisten = await listenEvent("device-connection-changed", () => {
          clearTimeout(timer);
          timer = setTimeout(() => void refreshPhones(false, true), 250);
        });
        if (gone) return void unlisten();
        const watching = await invokeCommand<boolean>("start_device_watch");
        if (!gone && !watching) pollEvery(false);
      } catch {
        if (!gone) pollEvery(true);
      }
    })();
    void refreshPhones(false, true);
    const onFocus = () => {
      if (!document.hidden) void refreshPhones(false, true);
    };
    window.addEventListener("focus", onFocus);
    return () => {
      gone = true;
      clearTimeout(timer);
      clearInterval(poll);
      window.removeEventListener("focus", onFocus);
      void unlisten?.().catch(() => undefined);
    };
  }, [active, refreshPhones]);

  // Locked phones are probed again after 5, 10, 20, 30, 30 … seconds.
  const locked = devices.some((d) => !d.accessible);
  useEffect(() => {
    if (!active || !isDesktop || !locked || installing) return;
    let delay = 5000;
    let timer: ReturnType<typeof setTimeout>;
    const step = () => {
      timer = setTimeout(async () => {
        delay = nextProbeDelay(delay);
        await refreshPhones(false, true);
        step();
      }, delay);
    };
    step();
    return () => clearTimeout(timer);
  }, [active, locked, installing, refreshPhones]);

  useEffect(() => {
    if (!isDesktop) return;
    placeholderScanSupported().then((v) => setScanSupported(v !== false), () => setScanSupported(false));
    readLibrary().then((snap) => {
      if (!mounted.current) return;
      setSaved(snap.apps);
      takeLibraryIcons(iconBook.current, snap.apps);
      syncIcons();
    }, () => undefined);
  }, []);

  // Automatic reading and screenshots of the first two accessible phones.
  // The phones to read are taken at once and read in order.
  const autoReadPhones = useCallback((list: DeviceInfo[]) => {
    const first = list.filter((d) => d.accessible).slice(0, 2).filter((d) => !autoRead.current.has(d.udid));
    first.forEach((d) => autoRead.current.add(d.udid));
    void (async () => {
      for (const d of first) await readPhoneApps(d, true).catch(() => undefined);
    })();
  }, [readPhoneApps]);
  autoReadNow.current = active && isDesktop && !installing && !queueOpen ? autoReadPhones : null;
  useEffect(() => {
    if (!active || !isDesktop || installing || queueOpen) return;
    const first = devices.filter((d) => d.accessible).slice(0, 2);
    autoReadPhones(devices);
    for (const d of first) {
      if (previewSet.current.has(d.udid)) continue;
      previewSet.current.add(d.udid);
      devicePreview(d.udid).then((url) => {
        if (url && mounted.current && devicesRef.current.some((x) => x.udid === d.udid)) setPreviews((p) => ({ ...p, [d.udid]: url }));
      }, () => undefined);
    }
  }, [active, devices, installing, queueOpen, autoReadPhones]);

  // ---- candidates ----

  const source = devices.find((d) => d.udid === roles.sourceId);
  const target = devices.find((d) => d.udid === roles.targetId);
  const sourceApps = source ? (scans[source.udid]?.apps ?? null) : null;
  const targetApps = target ? (scans[target.udid]?.apps ?? null) : null;
  const savedStoreIds = useMemo(() => Object.fromEntries(saved.map((a) => [a.bundleId, a.appStoreId ?? null])), [saved]);
  const candidates = useMemo(
    () => buildCandidates({ sourceApps, targetApps, libraryAdditions: additions, savedStoreIds }),
    [sourceApps, targetApps, additions, savedStoreIds],
  );
  const candidatesRef = useRef(candidates);
  candidatesRef.current = candidates;
  const currentPair = JSON.stringify([roles.sourceId, roles.targetId]);
  const phonesRead = (!source || !!sourceApps) && (!target || !!targetApps);
  const signature = useMemo(
    () => candidates.map((c) => [c.bundleId, c.installed, c.targetPlaceholder, c.appStoreId, c.otherAccount].join("|")).join(","),
    [candidates],
  );

  useEffect(() => {
    if (queueOpen || !phonesRead) return;
    const changed = currentPair !== pairKey;
    const carried = changed ? carriedIds.current : [];
    if (changed) {
      setFilters(NO_FILTERS);
      setPairKey(currentPair);
      carriedIds.current = [];
    }
    setSelection((s) => defaultSelection(s, candidates, changed, answers, carried));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentPair, signature, queueOpen, answers, phonesRead]);

  // App Store availability of the candidates.
  const lists = useMemo(() => checkLists(candidates), [candidates]);
  const listsKey = useMemo(() => JSON.stringify(lists), [lists]);
  useEffect(() => {
    if (!active || !isDesktop || queueOpen) return;
    let alive = true;
    setStoreChecking(true);
    void runAvailabilityCheck(lists, (got, cleared) => alive && setAnswers((a) => applyAnswers(a, got, cleared)), () => alive && mounted.current)
      .finally(() => alive && setStoreChecking(false));
    return () => {
      alive = false;
      setStoreChecking(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, listsKey, queueOpen, storeRetry]);

  // Icons, phone by phone with the target first, 16 ids a call.
  const iconPhone = useCallback((udid: string): IconPhone => {
    const apps = scansRef.current[udid]?.apps ?? [];
    return { udid, appIds: new Set(apps.map((a) => a.bundleId)), placeholderIds: apps.filter(isPlaceholderApp).map((a) => a.bundleId) };
  }, []);
  useEffect(() => {
    if (!active || !isDesktop || installing || queueOpen) return;
    let alive = true;
    const phones = [target, source].filter((d): d is DeviceInfo => !!d && !!scans[d.udid]).map((d) => iconPhone(d.udid));
    const ids = candidates.map((c) => c.bundleId);
    setIconsLoading(true);
    setIconError("");
    void runIconLoop(iconBook.current, phones, ids, getAppIcons, () => alive && mounted.current, syncIcons).then((error) => {
      if (!alive || !mounted.current) return;
      if (error) setIconError(error);
      setIconsLoading(false);
    });
    return () => {
      alive = false;
      if (mounted.current) setIconsLoading(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, installing, queueOpen, signature, scans, iconRound]);

  // Applications neither storefront has are reported to the catalog once per
  // phone and content; the icons the server asks for are uploaded after.
  const reported = useRef(new Set<string>());
  const uploads = useRef({ pending: new Map<string, string>(), read: new Set<string>(), failures: new Map<string, number>(), busy: false });
  const [uploadRound, setUploadRound] = useState(0);
  useEffect(() => {
    if (!active || !isDesktop || storeChecking || installing || queueOpen) return;
    for (const [udid, scan] of Object.entries(scans)) {
      const entries = sightingsOf(scan.apps, answers);
      if (!entries.length) continue;
      const key = sightingKey(udid, entries);
      if (reported.current.has(key)) continue;
      reported.current.add(key);
      catalogReport(udid, entries, sightingDevice(scan.device)).then((wanted) => {
        if (!mounted.current || !Array.isArray(wanted)) return;
        for (const id of wanted) if (typeof id === "string") uploads.current.pending.set(id, udid);
        setUploadRound((n) => n + 1);
      }, () => undefined);
    }
  }, [active, storeChecking, installing, queueOpen, scans, answers]);

  useEffect(() => {
    const u = uploads.current;
    if (!active || !isDesktop || installing || queueOpen || iconsLoading || u.busy || u.pending.size === 0) return;
    const plan = planIconUploads(u.pending, icons, u.read, new Set(devices.map((d) => d.udid)));
    for (const id of plan.dropped) u.pending.delete(id);
    if (!plan.ready.length && !plan.toRead.size) return;
    u.busy = true;
    (async () => {
      const ready = [...plan.ready];
      for (const [udid, ids] of plan.toRead) {
        ids.forEach((id) => u.read.add(id));
        for (let i = 0; i < ids.length; i += ICON_CHUNK) {
          try {
            for (const icon of await loadPhoneIcons(iconBook.current, iconPhone(udid), ids.slice(i, i + ICON_CHUNK), getAppIcons)) {
              if (icon.dataUrl?.startsWith("data:image/png;base64,")) ready.push({ bundleId: icon.bundleId, dataUrl: icon.dataUrl });
            }
            syncIcons();
          } catch {
            // an icon that cannot be read is not uploaded
          }
        }
      }
      const blank = new Set(Object.values(iconBook.current.ledger).flatMap((e) => [...e.blank]));
      const send = ready.filter((r) => !blank.has(r.dataUrl));
      for (const r of ready) if (blank.has(r.dataUrl)) u.pending.delete(r.bundleId);
      await uploadIcons(send, u.pending, u.failures);
      u.busy = false;
      if (mounted.current && (send.length || plan.toRead.size)) setUploadRound((n) => n + 1);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, installing, queueOpen, iconsLoading, uploadRound]);

  // A library request is taken once, after the selection has caught up with the phones.
  const addToTransfer = useCallback((apps: HandOverApp[], given: Record<string, string | null | undefined>, replace: boolean) => {
    const fromCatalog = apps.filter((a) => a.fromCatalog && a.appStoreId).map((a) => a.appStoreId!);
    if (fromCatalog.length) setAnswers((a) => markNotFound(a, fromCatalog));
    const ids = apps.map((a) => a.bundleId);
    setFilters((f) => ({ ...NO_FILTERS, frozenViewIds: replace ? ids : [...visibleRef.current.map((c) => c.bundleId), ...ids.filter((id) => !visibleRef.current.some((c) => c.bundleId === id))], query: "" , onlySelected: false, storeOnlyMissing: false, selectionViewIds: f.selectionViewIds }));
    setAddedIds((s) => new Set([...s, ...ids]));
    setAdditions((prev) => withEntries<AddedApp>(prev, apps));
    for (const [id, url] of Object.entries(given)) {
      if (!url) continue;
      iconBook.current.icons[id] = url;
      delete iconBook.current.owners[id];
    }
    syncIcons();
    const installedIds = new Set((targetAppsRef.current ?? []).filter((a) => !isPlaceholderApp(a)).map((a) => a.bundleId));
    const chosen = apps.filter((a) => a.appStoreId && !installedIds.has(a.bundleId)).map((a) => a.bundleId);
    setSelection((s) => {
      const touched = new Set(replace ? chosen : [...s.touched, ...chosen]);
      const selected = replace ? chosen : [...s.selected, ...chosen.filter((id) => !s.selected.includes(id))];
      return { ...s, touched, selected, offered: new Set([...s.offered, ...ids]) };
    });
  }, []);
  const targetAppsRef = useRef(targetApps);
  targetAppsRef.current = targetApps;

  // Taken while the page commits, before the window paints it: the page comes
  // back into view with a request (the frame shows it in the same update), and
  // its start dock is a composited layer made anew whenever the page shows.
  // WebKitGTK keeps the first tiles of such a layer when a later update
  // changes it at once (seen with the catalog, whose request comes after an
  // await, so its effects ran a frame after the page was shown): the window
  // went on painting the dock the page had before.
  useLayoutEffect(() => {
    if (!libraryRequest || handledRequests.current.has(libraryRequest.id) || pairKey !== currentPair) return;
    handledRequests.current.add(libraryRequest.id);
    addToTransfer(libraryRequest.apps, libraryRequest.icons, true);
  }, [libraryRequest, pairKey, currentPair, addToTransfer]);

  // ---- views ----

  // Each view is worked out again only when what it shows changes: a phone
  // of thousands of applications must not pay for an icon or a timer.
  const selectedSet = useMemo(() => new Set(selection.selected), [selection.selected]);
  const phoneView = useMemo(() => buildPhoneView({
    devices, roles, scans, scanStates, candidates, answers, selected: selectedSet, account: session.account, locked: queueOpen, previews,
  }), [devices, roles, scans, scanStates, candidates, answers, selectedSet, session.account, queueOpen, previews]);
  const layout = layoutOf(phoneView);
  const notInstalled = useMemo(() => candidates.filter((c) => c.installed !== true), [candidates]);
  const grouped = useMemo(() => usesSections(layout, notInstalled), [layout, notInstalled]);
  const effectiveFilters = useMemo(() => (grouped ? { ...filters, storeOnlyMissing: false } : filters), [grouped, filters]);
  const visible = useMemo(() => visibleCandidates(candidates, effectiveFilters, answers), [candidates, effectiveFilters, answers]);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const savedIds = useMemo(() => new Set(saved.map((a) => a.bundleId)), [saved]);
  const recipient = useMemo(() => (targetApps ? dominantAccount([...targetApps]) : null), [targetApps]);
  const listView = useMemo(() => buildListView({
    layout, rows: candidates, visible, selected: selectedSet, answers, storeChecking, account: session.account,
    libraryAddedIds: addedIds, savedIds, filters: effectiveFilters, recipient,
  }), [layout, candidates, visible, selectedSet, answers, storeChecking, session.account, addedIds, savedIds, effectiveFilters, recipient]);
  const launch = useMemo(
    () => notInstalled.filter((c) => selectedSet.has(c.bundleId) && !c.certificateBased),
    [notInstalled, selectedSet],
  );
  const barInput: StartBarInput = {
    view: phoneView, appsVisible: appsVisible(phoneView), selectedCount: launch.length, total: notInstalled.length, launchApps: launch,
    account: session.account, autoLogout: session.autoLogout, tooMany: devices.length > 2, scanning,
    appReading: Object.values(scanStates).some((s) => s.loading), hasTarget: !!target, targetAccessible: !!target?.accessible,
    targetRead: !!targetApps, authenticating: session.authenticating, preferenceSaving: session.preferenceSaving,
    pendingPlaceholderCheck: pendingPlaceholderCheck(candidates, selectedSet, selection.touched, answers),
  };
  const bar = startBarView(barInput);

  // ---- queue ----

  const startRun = () => {
    setRunKey((k) => k + 1);
    setRunTarget(target?.udid ?? "");
    setRunApps(withStoreVerdicts(launch, answers));
  };
  const closeQueue = () => setRunApps(null);
  const startAfresh = () => {
    autoRead.current.clear();
    carriedIds.current = [];
    setRunApps(null);
    setSelection(EMPTY_SELECTION);
    setAdditions([]);
    setAddedIds(new Set());
    setPairKey(null);
  };
  useEffect(() => {
    session.setTransferOpen(queueOpen);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queueOpen]);
  useEffect(() => () => session.setTransferOpen(false), []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => registerSelectionSource(() => {
    const t = devicesRef.current.find((d) => d.udid === rolesRef.current.targetId);
    if (!t?.accessible) return null;
    const s = devicesRef.current.find((d) => d.udid === rolesRef.current.sourceId && d.udid !== t.udid);
    return {
      target: t, source: s ?? null, placeholders: (scansRef.current[t.udid]?.apps ?? []).filter(isPlaceholderApp).length,
      apps: snapshotApps.current(),
    };
  }), []);
  // Worked out when the journal asks, not on every render.
  const snapshotApps = useRef<() => RunApp[]>(() => []);
  snapshotApps.current = () => runApps ?? withStoreVerdicts(launch, answers);

  const openSaveDialog = async (apps: Candidate[]) => {
    if (source && scans[source.udid]) {
      const missing = apps.filter((a) => !icons[a.bundleId]).map((a) => a.bundleId);
      try {
        for (let i = 0; i < missing.length; i += ICON_CHUNK) {
          await loadPhoneIcons(iconBook.current, iconPhone(source.udid), missing.slice(i, i + ICON_CHUNK), getAppIcons);
          syncIcons();
        }
      } catch {
        // the dialog opens without the missing icons
      }
    }
    if (mounted.current) setSaveApps(apps);
  };

  const onChip = (key: string) => {
    if (key === "all") setFilters((f) => ({ ...f, frozenViewIds: null, onlySelected: false, storeOnlyMissing: false }));
    else if (key === "miss") setFilters((f) => ({ ...f, frozenViewIds: null, onlySelected: false, storeOnlyMissing: true }));
    else setFilters({ ...NO_FILTERS, onlySelected: true, selectionViewIds: [...selection.selected] });
  };

  const jumpToSection = (go: string) => {
    const find = () => document.querySelector<HTMLElement>(`[data-go="${go}"]`);
    const el = find();
    if (el) return el.scrollIntoView?.({ behavior: "smooth", block: "start" });
    setFilters(NO_FILTERS);
    requestAnimationFrame(() => requestAnimationFrame(() => find()?.scrollIntoView?.({ behavior: "smooth", block: "start" })));
  };

  const placeholders = target ? (scans[target.udid]?.apps ?? []).filter(isPlaceholderApp).length : 0;
  const byId = useMemo(() => new Map(candidates.map((c) => [c.bundleId, c])), [candidates]);

  const layoutOfPage = (run: Parameters<Parameters<typeof TransferRun>[0]["children"]>[0] | null) => (
    <>
      {saveApps && (
        <SaveToLibraryDialog apps={saveApps as unknown as ListedApp[]} icons={icons} onClose={() => setSaveApps(null)}
          onSaved={() => void readLibrary().then((s) => mounted.current && setSaved(s.apps), () => undefined)} />
      )}
      {pickerOpen && <LibraryPickerDialog onClose={() => setPickerOpen(false)} onAdd={(apps, given) => addToTransfer(apps, given, false)} />}
      <div className={"content live-content connection-content unified-workspace" + (phoneView.kind === "empty" && !queueOpen ? " with-hero" : "")}>
        <PhonesPanel view={phoneView} locked={queueOpen} scanning={scanning} loginBusy={session.authenticating} error={phoneError}
          tooMany={devices.length > 2} placeholderScanUnsupported={!scanSupported}
          onRefresh={() => void refreshPhones(true, false)} onSwap={() => setRoles(swapRoles(roles))}
          onSingleRole={(r) => setRoles(chooseSingleRole(roles, r))} onLogin={(a) => session.requestLogin(a)} onGoto={jumpToSection} />
        {run ? <RunList run={run} icons={icons} savedIds={savedIds} /> : appsVisible(phoneView) && (
          <section className="tk-apps" aria-label="Приложения">
            <ListToolbar view={listView} query={filters.query} locked={queueOpen}
              onQuery={(q) => setFilters((f) => ({ ...f, frozenViewIds: null, query: q }))} onChip={onChip}
              onSelectMissing={() => setSelection((s) => selectMissing(s, visible, answers))}
              onSelectAll={() => setSelection((s) => selectAll(s, listView.selectAllIds))}
              onClear={() => setSelection(clearSelection)}
              onSaveSelected={() => void openSaveDialog(notInstalled.filter((c) => selectedSet.has(c.bundleId)))}
              onAddFromLibrary={() => setPickerOpen(true)} />
            <AppGrid view={listView} icons={icons} locked={queueOpen} loginBusy={session.authenticating}
              iconNote={(!!iconError || iconsMissing) && !iconsLoading} onToggle={(id) => setSelection((s) => toggleOne(s, id))}
              onToggleGroup={(ids) => setSelection((s) => toggleGroup(s, ids))}
              onSave={(id) => byId.get(id) && void openSaveDialog([byId.get(id)!])}
              onLogin={(a) => session.requestLogin(a)} onRetryStore={() => setStoreRetry((n) => n + 1)}
              onRetryIcons={() => {
                forgetIconRequests(iconBook.current);
                uploads.current.read.clear();
                uploads.current.failures.clear();
                setIconError("");
                syncIcons();
                setIconRound((n) => n + 1);
                setUploadRound((n) => n + 1);
              }}
              onMakeSource={() => setRoles(chooseSingleRole(roles, "source"))} />
          </section>
        )}
        {run ? <TransferDock run={run} /> : !hidesStartDock(phoneView) && (
          <StartDock view={bar} disabled={!canStart(barInput)} onStart={startRun} cue={appsVisible(phoneView)} />
        )}
      </div>
    </>
  );

  if (runApps) {
    return (
      <TransferRun key={runKey} apps={runApps} icons={icons} devices={devices} preferredUdid={runTarget} sourceUdid={source?.udid ?? ""}
        placeholders={placeholders} initialAccountMode={session.keepDownloads ? "service" : "personal"}
        onDownloadBusyChange={onWorkflowBusy} onInstallationBusyChange={(b) => { setInstalling(b); onWorkflowBusy(b); }}
        onBack={closeQueue} onHome={startAfresh}>
        {(run) => layoutOfPage(run)}
      </TransferRun>
    );
  }
  return layoutOfPage(null);
}

export type { DeviceApp };
