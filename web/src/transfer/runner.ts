// One transfer run: the chosen applications grouped by the Apple ID that
// bought them, each group waiting for its account, then downloaded and
// installed on the target one application at a time, journaled as it goes.
// The class owns the run's state and knows nothing of drawing; the page's
// component hands it the session and redraws on every change.
import {
  appleAccount, appleLogout, cancelDownloads, cleanupPersonalSession, errorText, invokeCommand, listenEvent,
  listInstallPackages, setAccountMode, toDownloadRequest, downloadProgress,
  type AppleAccount, type DeviceInfo, type DownloadProgress, type SavedPackage, type Unlisten,
} from "../bridge";
import {
  attemptBegin, attemptProgress, beginItems, deviceRef, recordRun, recordedStatus, runReason, runStop, stepOfCode,
  type Progress, type RunFlags, type StopInput,
} from "../history/journal";
import { clearLoginTrail, subscribeLoginTrail } from "../session/loginTrail";
import { checkUpdateBeforeTransfer, updateRequiredText } from "../update/updateState";
import { bestPackageAccount, packageFor } from "../library/lists";
import { readLibrary, recordInstalled, saveToLibrary } from "../library/client";
import {
  accountKey, clearAccount, groupAppsByAccount, normalizeEmail, purchaseAccountOf, sameAccount, storeRefusalMessage,
  type PurchaseAccount,
} from "./purchaseAccount";
import { initialRow, type InstallProgress, type RunApp, type RunRow } from "./runRows";
import { dominantStorefront, foreignStorefrontNote } from "./verdicts";

export type AccountMode = "personal" | "service";
export type WaitAnswer = "ok" | "skip" | "other" | "stop" | { files: string };

export interface StepResult {
  status: "ready" | "installed" | "skipped" | "unavailable" | "error" | "stop" | "cancelled";
  message: string;
  code?: string;
  history?: string;
  notStarted?: boolean;
  bytes?: number;
  version?: string;
  externalVersionId?: string | null;
  refusal?: string;
  purchase?: string;
  versionRetry?: boolean;
  started?: boolean;
  detail?: string;
}

export interface SessionView {
  account: AppleAccount | null;
  autoLogout: boolean;
  authenticating: boolean;
  preferenceSaving: boolean;
}

export interface RunnerHost {
  session(): SessionView;
  setSessionAccount(account: AppleAccount): void;
  setBusy(busy: boolean): void;
  requestLogin(expected: PurchaseAccount | null): void;
  closeLogin(): void;
  onDownloadBusyChange(busy: boolean): void;
  onInstallationBusyChange(busy: boolean): void;
  icons(): Record<string, string | null | undefined>;
}

export interface RunOptions {
  apps: RunApp[];
  devices: DeviceInfo[];
  preferredUdid: string;
  sourceUdid: string;
  placeholders: number;
  mode: AccountMode;
  autoStart?: boolean;
}

export interface SavedOffer {
  count: number;
  email: string;
  apps: RunApp[];
}

export interface RunState {
  rows: RunRow[];
  progress: DownloadProgress | null;
  installProgress: InstallProgress | null;
  running: boolean;
  stopping: boolean;
  finished: boolean;
  error: string;
  mode: AccountMode;
  ready: boolean;
  outcome: string | null;
  accountFiles: { count: number; bytes: number } | null;
  filesOnly: boolean;
  logoutSkippedEmail: string | null;
  logoutFailed: boolean;
  filesCleaned: boolean;
  choice: SavedOffer | null;
  offer: boolean;
  switchable: boolean;
  awaitingAccount: PurchaseAccount | null;
  loginPending: boolean;
}

interface Group {
  account: PurchaseAccount | null;
  apps: RunApp[];
  noChoice?: boolean;
}

interface AppResult {
  status: string;
  message: string;
  code: string | null;
  version: string;
  account: string | null;
  installing: boolean;
}

const ACCOUNT_CHANGED_EVENT = "tamrisk-account-changed";
const HALT_CODES = new Set(["apple_rate_limit", "apple_login", "network", "apple_prepare", "apple_unavailable"]);
const NO_STORE_DATA = "Нет данных App Store: iPhone не передал их для скачивания.";

// Rewrites the personal session's marker so that its clean-up keeps the sign-in.
const keepSignInPreference = () => invokeCommand<void>("set_logout_preference", { keepLogin: true });
const codeOf = (e: unknown): string | undefined =>
  e && typeof e === "object" && typeof (e as { code?: unknown }).code === "string" ? (e as { code: string }).code : undefined;

export function uuid4(): string {
  const c: Crypto = globalThis.crypto;
  if (typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const signedIn = (a: AppleAccount | null | undefined): a is AppleAccount => !!a?.available;

export function needsOtherAccount(group: Group, account: AppleAccount | null): boolean {
  return !group.noChoice && !sameAccount(group.account, account) && (group.account !== null || !signedIn(account));
}

export function savedFilesOffer(group: Group, account: AppleAccount | null, packages: readonly SavedPackage[]): SavedOffer | null {
  if (!needsOtherAccount(group, account)) return null;
  const best = bestPackageAccount(packages, group.apps.map((a) => ({ ...a, appStoreId: a.appStoreId ?? null })), {
    email: group.account?.email ?? null,
    ambiguous: group.account?.emailAmbiguous === true,
  });
  if (!best) return null;
  const ids = new Set(best.apps.map((a) => a.bundleId));
  const apps = group.apps.filter((a) => ids.has(a.bundleId));
  return { count: apps.length, email: best.email, apps };
}

export function splitGroupBySavedFiles(group: Group, offer: SavedOffer): Group[] {
  const ids = new Set(offer.apps.map((a) => a.bundleId));
  const rest = group.apps.filter((a) => !ids.has(a.bundleId));
  const first: Group = { account: group.account, apps: group.apps.filter((a) => ids.has(a.bundleId)) };
  return rest.length ? [first, { account: group.account, apps: rest, noChoice: true }] : [first];
}

export const shouldSignOutAfterGroup = (outcome: string, autoLogout: boolean, email: string | null, kept: ReadonlySet<string>) =>
  autoLogout && outcome === "ok" && !kept.has(normalizeEmail(email));

// Run the downloads ahead of the installations: the next application
// downloads while the previous one installs.
export async function runPipeline(
  apps: RunApp[],
  h: {
    stopped: () => boolean;
    update: (app: RunApp, phase: "downloading" | "ready" | "installing" | "done", result?: StepResult) => void;
    download: (app: RunApp) => Promise<StepResult>;
    install: (app: RunApp) => Promise<StepResult>;
  },
): Promise<void> {
  const waiting: RunApp[] = [];
  let downloadsOver = false;
  let installFailed = false;
  let kept: unknown = null;
  let wake: (() => void) | null = null;
  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const downloads = (async () => {
    try {
      for (const app of apps) {
        if (installFailed || h.stopped()) break;
        h.update(app, "downloading");
        const result = await h.download(app);
        if (result.status === "ready") {
          h.update(app, "ready", result);
          waiting.push(app);
          poke();
        } else {
          h.update(app, "done", result);
          if (result.status === "stop" || result.status === "cancelled") break;
        }
      }
    } catch (e) {
      kept ??= e;
    } finally {
      downloadsOver = true;
      poke();
    }
  })();
  const installs = (async () => {
    while (!h.stopped()) {
      const app = waiting.shift();
      if (app) {
        try {
          h.update(app, "installing");
          h.update(app, "done", await h.install(app));
        } catch (e) {
          kept ??= e;
          installFailed = true;
          return;
        }
      } else if (downloadsOver) {
        return;
      } else {
        await new Promise<void>((resolve) => (wake = resolve));
      }
    }
  })();
  await Promise.all([downloads, installs]);
  if (kept) throw kept;
}

export class TransferRunner {
  state: RunState;
  private readonly opts: RunOptions;
  private readonly host: RunnerHost;
  private listeners = new Set<(s: RunState) => void>();
  // flags read again at every step
  private stopFlag = false;
  private userStop = false;
  private userStopJournaled = false;
  private mounted = true;
  private leaving = false;
  private starting = false;
  private transferOwed = false;
  private keepSignIn = false;
  private autoStarted = false;
  private modeRequest = 0;
  // journal state of the current run
  private runId: string | null = null;
  private header: { id: string; startedAt: number; device: { model: string; name: string; ios: string }; placeholders: number } | null = null;
  private stage = "device";
  private halt: StopInput | null = null;
  private chain: Promise<void> = Promise.resolve();
  private results = new Map<string, AppResult>();
  private fromFiles = new Set<string>();
  private installing = new Set<string>();
  private flags: RunFlags = { userStopped: false, queueBegun: false, stage: "device", userSkipped: false, loginCancelled: false, errorText: "", crashed: false };
  private reportReachable = false;
  private groupOutcomes: string[] = [];
  private groupStatus = new Map<string, string>();
  private downloadedUnderAccount = false;
  private usedSavedFiles = false;
  private listed = new Map<string, PurchaseAccount>();
  // account wait
  private wait: { expected: PurchaseAccount | null; answer: (a: WaitAnswer) => void; pendingOffer: SavedOffer | null; currentOfferPossible: boolean; userSkip: boolean } | null = null;
  private keptEmails = new Set<string>();
  private failedSignOut: { email: string | null } | null = null;
  private cleanedAfterGroup = false;
  private currentGroup: { email: string | null; savedEmail: string | null } = { email: null, savedEmail: null };
  private progressTimer: ReturnType<typeof setInterval> | null = null;
  private unlistenInstall: Unlisten | null = null;
  private unsubscribeTrail: (() => void) | null = null;
  private account: AppleAccount | null;

  constructor(opts: RunOptions, host: RunnerHost) {
    this.opts = opts;
    this.host = host;
    this.account = host.session().account;
    this.state = {
      rows: opts.apps.map(initialRow), progress: null, installProgress: null, running: false, stopping: false, finished: false,
      error: "", mode: opts.mode, ready: false, outcome: null, accountFiles: null, filesOnly: false, logoutSkippedEmail: null,
      logoutFailed: false, filesCleaned: false, choice: null, offer: false, switchable: false, awaitingAccount: null, loginPending: false,
    };
  }

  subscribe(listener: (s: RunState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<RunState>) {
    if (!this.mounted) return;
    const wasRunning = this.state.running;
    const wasPending = this.state.loginPending;
    this.state = { ...this.state, ...patch };
    if (wasRunning !== this.state.running || wasPending !== this.state.loginPending) this.reportBusy();
    for (const l of this.listeners) l(this.state);
  }

  private reportBusy() {
    this.host.setBusy(this.state.running && !this.state.loginPending);
    this.host.onDownloadBusyChange(this.state.running);
    this.host.onInstallationBusyChange(this.state.running);
  }

  private get target(): DeviceInfo | undefined {
    return this.opts.devices.find((d) => d.udid === this.opts.preferredUdid);
  }

  private targetAccessible(devices = this.opts.devices) {
    return !!devices.find((d) => d.udid === this.opts.preferredUdid)?.accessible;
  }

  updateDevices(devices: DeviceInfo[]) {
    this.opts.devices = devices;
  }

  // ---- session changes (from the page's component) ----

  sessionChanged() {
    const s = this.host.session();
    this.account = s.account;
    if (!this.state.running) this.applyMode();
    if (this.state.running) this.checkWait();
    this.maybeAutoStart();
  }

  loginCancelled() {
    const w = this.wait;
    if (!w) return;
    if (w.pendingOffer) this.set({ choice: w.pendingOffer });
    else if (w.currentOfferPossible && signedIn(this.account)) this.set({ offer: true });
    else this.answerWait("skip");
  }

  async applyMode() {
    if (this.state.running) return;
    const s = this.host.session();
    const request = ++this.modeRequest;
    this.set({ ready: false });
    if (s.authenticating || s.preferenceSaving) return;
    try {
      await setAccountMode(this.state.mode, !s.autoLogout);
      if (request === this.modeRequest) {
        this.set({ ready: true });
        this.maybeAutoStart();
      }
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  private maybeAutoStart() {
    const s = this.host.session();
    if (!this.opts.autoStart || this.autoStarted || this.leaving || !this.state.ready || !this.targetAccessible() || s.authenticating || s.preferenceSaving) return;
    this.autoStarted = true;
    void this.start();
  }

  // ---- the run ----

  async start(): Promise<void> {
    const s = this.host.session();
    if (this.starting || this.leaving || this.state.running || s.authenticating || s.preferenceSaving || !this.state.ready || !this.targetAccessible()) return;
    this.starting = true;
    let update: { required: boolean; selfUpdate: boolean };
    try {
      update = await checkUpdateBeforeTransfer();
    } finally {
      this.starting = false;
    }
    const now = this.host.session();
    if (!this.mounted || this.leaving || this.state.running || !this.state.ready || now.authenticating || now.preferenceSaving) return;
    if (update.required) {
      this.set({ error: updateRequiredText(update) });
      return;
    }
    this.stopFlag = false;
    this.userStop = false;
    this.userStopJournaled = false;
    this.keepSignIn = false;
    this.set({
      running: true, finished: false, error: "", outcome: null, logoutSkippedEmail: null, accountFiles: null,
      logoutFailed: false, filesCleaned: false, filesOnly: false,
    });
    await this.openAttempt();
    try {
      await this.groupLoop();
    } catch (e) {
      this.flags.crashed = true;
      if (!this.flags.errorText) this.flags.errorText = errorText(e);
      this.set({ error: errorText(e) });
    }
    await this.endRun();
  }

  private async openAttempt() {
    const target = this.target!;
    const source = this.opts.devices.find((d) => d.udid === this.opts.sourceUdid && d.udid !== this.opts.preferredUdid);
    const id = uuid4();
    const startedAt = Date.now();
    this.runId = id;
    this.header = { id, startedAt, device: { model: target.model, name: target.name, ios: target.iosVersion }, placeholders: this.opts.placeholders };
    this.stage = "device";
    this.halt = null;
    this.chain = Promise.resolve();
    this.results = new Map();
    this.fromFiles = new Set();
    this.installing = new Set();
    this.groupOutcomes = [];
    this.downloadedUnderAccount = false;
    this.usedSavedFiles = false;
    this.keptEmails = new Set();
    this.failedSignOut = null;
    this.flags = { userStopped: false, queueBegun: false, stage: "device", userSkipped: false, loginCancelled: false, errorText: "", crashed: false };
    clearLoginTrail();
    this.unsubscribeTrail = subscribeLoginTrail((trail) => this.reportChange(null, { loginTrail: trail.map((e) => ({ e: e.e, at: e.at })) }));
    this.reportReachable = true;
    await attemptBegin({
      id, startedAt, target: deviceRef(target), source: source ? deviceRef(source) : null, placeholders: this.opts.placeholders,
      udid: target.udid, deviceName: target.name, items: beginItems(this.opts.apps),
    });
  }

  private reportChange(bundleId: string | null, change: Progress) {
    const id = this.runId;
    if (!id || !this.reportReachable) return;
    this.chain = this.chain.then(() => attemptProgress(id, bundleId, change));
  }

  private reportStage(stage: string) {
    if (stage === this.stage) return;
    this.stage = stage;
    this.flags.stage = stage;
    this.reportChange(null, { stage });
  }

  private haltQueue(detail: string) {
    if (this.halt) return;
    this.halt = { code: "queue_halted", detail };
    this.reportChange(null, { stop: this.halt });
  }

  private settled() {
    return this.chain;
  }

  private async groupLoop() {
    await invokeCommand("prepare_installation");
    this.reportStage("login");
    this.unlistenInstall = await listenEvent<InstallProgress>("installation-progress", (e) => this.set({ installProgress: e.payload }));
    this.startProgressPolling();

    // Applications without App Store data go with their account's group and
    // fail at their download step.
    const groups: Group[] = groupAppsByAccount(this.opts.apps, this.account).map((g) => ({ account: g.account, apps: g.apps }));
    for (const g of groups) {
      for (const app of g.apps) {
        const own = purchaseAccountOf(app);
        if (own && !app.accountBorrowed && !app.accountSubstituted && g.account) this.listed.set(app.bundleId, { ...g.account, bindingToken: own.bindingToken });
      }
    }
    for (let i = 0; i < groups.length; i++) {
      if (this.stopFlag) break;
      let group = groups[i];
      // The mode below opens a new personal session: nothing is cleaned after this group yet.
      this.cleanedAfterGroup = false;
      await setAccountMode(this.state.mode, !this.host.session().autoLogout);
      let offer: SavedOffer | null = null;
      if (needsOtherAccount(group, this.account)) {
        try {
          offer = savedFilesOffer(group, this.account, await listInstallPackages());
        } catch {
          offer = null;
        }
      }
      const switchable = !!group.account && group.apps.every((a) => a.fromLibrary);
      let answer = await this.waitForAccount(group.account, offer, switchable);
      if (answer === "other") {
        this.host.closeLogin();
        if (this.stopFlag || !this.mounted) answer = "stop";
        else {
          group = { account: null, apps: group.apps.map(clearAccount), noChoice: group.noChoice };
          groups[i] = group;
          const cleared = new Set(group.apps.map((a) => a.bundleId));
          this.set({ rows: this.state.rows.map((r) => (cleared.has(r.app.bundleId) ? { ...r, app: clearAccount(r.app) } : r)) });
          answer = await this.waitForAccount(null, null, false);
          if (answer === "other") answer = "stop";
        }
      }
      if (answer === "stop") {
        // A run that ends at an account wait cancels this group's applications.
        this.groupOutcomes.push("stopped");
        this.stopFlag = true;
        break;
      }
      if (answer === "skip") {
        this.skipGroup(group);
        continue;
      }
      const savedEmail = typeof answer === "object" ? answer.files : null;
      if (savedEmail && offer) {
        const parts = splitGroupBySavedFiles(group, offer);
        group = parts[0];
        groups.splice(i, 1, ...parts);
      }
      if (this.failedSignOut && normalizeEmail(this.failedSignOut.email) !== normalizeEmail(this.account?.email)) this.failedSignOut = null;
      await this.runGroup(group, savedEmail);
    }
  }

  private skipGroup(group: Group) {
    const a = group.account;
    const label = !a || a.emailAmbiguous ? "Apple ID" : a.email || a.emailMasked || "Apple ID";
    const chose = this.wait?.userSkip ?? this.lastSkipByUser;
    const code = chose ? "user_skipped" : "login_cancelled";
    if (chose) this.flags.userSkipped = true;
    else this.flags.loginCancelled = true;
    const message = chose ? "Пропущено: нужен вход в " + label : "Вход в " + label + " отменён";
    const account = a && !a.emailAmbiguous ? a.email || a.emailMasked : null;
    const ids = new Set(group.apps.map((x) => x.bundleId));
    for (const app of group.apps) {
      this.reportChange(app.bundleId, { status: "account_skipped", code });
      this.results.set(app.bundleId, { status: "account_skipped", message: "", code, version: app.version ?? "", account: account ?? null, installing: false });
    }
    this.set({ rows: this.state.rows.map((r) => (ids.has(r.app.bundleId) ? { ...r, phase: "done", status: "account_skipped", message } : r)) });
    this.groupOutcomes.push("skipped");
  }

  private lastSkipByUser = false;

  private async runGroup(group: Group, savedEmail: string | null) {
    const account = this.account;
    const groupEmail = savedEmail ?? (signedIn(account) ? account.email : null) ?? (group.account && !group.account.emailAmbiguous ? group.account.emailMasked : null);
    for (const app of group.apps) {
      const use = savedEmail ? { email: savedEmail, hash: null } : { email: groupEmail, hash: account?.emailHash ?? null };
      this.reportChange(app.bundleId, savedEmail || !account?.storefront ? { use } : { use, storefront: account.storefront });
    }
    if (savedEmail) this.usedSavedFiles = true;
    else this.downloadedUnderAccount = true;
    this.currentGroup = { email: groupEmail, savedEmail };
    if (this.stopFlag) return;
    await invokeCommand("prepare_downloads", {
      mode: this.state.mode, useSaved: !!savedEmail, savedAccount: savedEmail,
      expectedAccount: savedEmail || !group.account ? null : { dsid: group.account.dsid, emailHash: group.account.emailHash, bindingToken: group.account.bindingToken },
    });
    this.transferOwed = true;
    this.groupStatus = new Map();
    await runPipeline(group.apps.map((a) => ({ ...a })), {
      stopped: () => this.stopFlag,
      update: (app, phase, result) => this.update(app, phase, result),
      download: (app) => this.download(app),
      install: (app) => this.install(app),
    });
    const statuses = group.apps.map((a) => this.groupStatus.get(a.bundleId));
    if (statuses.includes("stop")) this.stopFlag = true;
    const outcome = this.stopFlag ? "stopped" : statuses.every((s) => s === "installed" || s === "skipped") ? "ok" : "failed";
    this.groupOutcomes.push(outcome);
    await invokeCommand("end_transfer");
    this.transferOwed = false;
    await this.afterGroup(outcome, !!savedEmail);
  }

  private async afterGroup(outcome: string, fromFiles: boolean) {
    const s = this.host.session();
    const email = signedIn(this.account) ? this.account.email : null;
    if (!fromFiles && shouldSignOutAfterGroup(outcome, s.autoLogout, email, this.keptEmails)) {
      try {
        await appleLogout(false);
        this.setAccount({ available: false, email: null });
      } catch {
        this.failedSignOut = { email };
      }
    } else if (!fromFiles && s.autoLogout) {
      // Something went wrong: this account stays signed in for the rest of
      // the run, and the clean-up below must not sign it out either.
      this.keptEmails.add(normalizeEmail(email));
      this.keepSignIn = true;
      if (this.state.mode === "personal") await keepSignInPreference();
    } else if (fromFiles && this.state.mode === "personal" && signedIn(this.account)) {
      // Saved files were installed without this sign-in: it is not the run's to end.
      await keepSignInPreference();
      this.keepSignIn = true;
    }
    if (this.state.mode === "personal") {
      await cleanupPersonalSession();
      this.cleanedAfterGroup = true;
      if (fromFiles) {
        try {
          this.setAccount(await appleAccount());
        } catch {
          // the widget reads the account again on its own
        }
      }
    }
  }

  private setAccount(account: AppleAccount) {
    this.account = account;
    this.host.setSessionAccount(account);
    window.dispatchEvent(new Event(ACCOUNT_CHANGED_EVENT));
  }

  private update(app: RunApp, phase: "downloading" | "ready" | "installing" | "done", result?: StepResult) {
    if (phase === "installing") this.installing.add(app.bundleId);
    if (phase === "done" && result) {
      this.groupStatus.set(app.bundleId, result.status);
      const began = this.installing.has(app.bundleId) && !result.notStarted;
      this.installing.delete(app.bundleId);
      this.results.set(app.bundleId, {
        status: result.status, message: result.history ?? result.message ?? "", code: result.code ?? null,
        version: result.version || app.version || "", account: this.currentGroup.email, installing: began,
      });
    }
    const fallback = phase === "downloading" ? "Скачиваем под текущим аккаунтом" : phase === "installing" ? "Устанавливаем на iPhone" : null;
    this.set({
      rows: this.state.rows.map((r) =>
        r.app.bundleId !== app.bundleId ? r : { ...r, app, phase, status: result?.status ?? phase, message: result?.message ?? fallback ?? r.message },
      ),
    });
  }

  private patchRow(bundleId: string, patch: Partial<RunRow>) {
    this.set({ rows: this.state.rows.map((r) => (r.app.bundleId === bundleId ? { ...r, ...patch } : r)) });
  }

  // ---- download and install steps ----

  private async savedPackage(app: RunApp, email: string | null): Promise<SavedPackage | null | "failed"> {
    if (!email) return null;
    try {
      return packageFor(await listInstallPackages(), { ...app, appStoreId: app.appStoreId ?? null }, email);
    } catch {
      return "failed";
    }
  }

  private takeFile(app: RunApp, pkg: SavedPackage, email: string, noLogin: boolean) {
    app.externalVersionId = pkg.externalVersionId;
    app.version = pkg.version || app.version;
    this.patchRow(app.bundleId, { fromFile: email, noLogin });
    this.fromFiles.add(app.bundleId);
    this.reportChange(app.bundleId, { step: "file", ok: true, file: true, ...(app.version ? { version: app.version } : {}) });
  }

  async download(app: RunApp): Promise<StepResult> {
    if (!app.appStoreId) return { status: "error", message: NO_STORE_DATA };
    const savedEmail = this.currentGroup.savedEmail;
    if (savedEmail) {
      const pkg = await this.savedPackage(app, savedEmail);
      if (pkg === null || pkg === "failed") {
        // No file under that account: the step fails instead of pretending.
        this.reportChange(app.bundleId, { step: "file", ok: false, file: true, code: "file_missing", status: "failed" });
        return { status: "error", code: "file_missing", message: "Сохранённый файл этого приложения не найден. Войдите в Apple ID, чтобы скачать его." };
      }
      this.takeFile(app, pkg, savedEmail, true);
      return { status: "ready", message: "Из файла · под " + savedEmail };
    }
    const email = signedIn(this.account) ? this.account.email : null;
    const own = await this.savedPackage(app, email);
    if (own && own !== "failed" && email) {
      this.takeFile(app, own, email, false);
      return { status: "ready", message: "Есть сохранённый файл: скачивать не нужно" };
    }
    const phoneVersion = app.externalVersionId && app.versionSource !== "library" ? { id: app.externalVersionId, version: app.version ?? "" } : null;
    const listed = this.listed.get(app.bundleId);
    const purchaseAccount = listed?.bindingToken && !app.accountBinding
      ? { bindingToken: listed.bindingToken, dsid: listed.dsid, emailHash: listed.emailHash }
      : null;
    let queueOpened = false;
    let latestReported = false;
    try {
      const latest = { ...app, externalVersionId: null, version: null, appStoreId: app.appStoreId };
      let request = toDownloadRequest(latest);
      this.flags.queueBegun = true;
      let queueId = await invokeCommand<string>("transfer_begin", { action: "download", udid: this.opts.preferredUdid, requests: [request], attempt: this.runId });
      queueOpened = true;
      if (this.stopFlag) return { status: "cancelled", message: "Остановлено до скачивания" };
      await this.settled();
      let result = await invokeCommand<StepResult>("download_app", { queueId, request, purchaseAccount });
      let pinned = false;
      if (result.status === "unavailable" && result.versionRetry && phoneVersion && !this.stopFlag) {
        this.reportChange(app.bundleId, { step: "download", ok: false, latestCode: result.code || "app_not_available", status: "pending" });
        latestReported = true;
        if (this.userStop) return { status: "cancelled", message: "Остановлено до скачивания версии с iPhone" };
        if (!this.stopFlag) {
          request = toDownloadRequest({ ...app, appStoreId: app.appStoreId, externalVersionId: phoneVersion.id, version: phoneVersion.version });
          queueId = await invokeCommand<string>("transfer_begin", { action: "download", udid: this.opts.preferredUdid, requests: [request], attempt: this.runId });
          if (this.stopFlag) return { status: "cancelled", message: "Остановлено до скачивания" };
          await this.settled();
          result = await invokeCommand<StepResult>("download_app", { queueId, request, purchaseAccount });
          pinned = true;
        }
      }
      result = { ...result };
      if (result.status === "unavailable") {
        if (app.accountUnknown) {
          const note = foreignStorefrontNote([app], dominantStorefront(this.opts.apps.filter((a) => purchaseAccountOf(a))));
          result.message += " " + (note ?? "iPhone не сохранил, с какого Apple ID его ставили.");
        }
        const refusal = result.refusal === "license" ? storeRefusalMessage(result.purchase, listed ?? purchaseAccountOf(app), this.account) : null;
        if (refusal) {
          result.message = refusal.message;
          result.history = refusal.history;
        } else if (pinned && !result.refusal && ["app_delisted", "version_unavailable", "app_not_available"].includes(result.code ?? "")) {
          result.message = "Apple не выдаёт это приложение этому Apple ID: ни последнюю версию, ни версию с iPhone.";
        }
      }
      if (result.status === "stop") this.haltQueue(HALT_CODES.has(result.code ?? "") ? result.code! : "apple");
      const step = pinned ? "download_pinned" : "download";
      if (result.status === "ready") {
        this.reportChange(app.bundleId, {
          step, ok: true, ...(result.bytes ? { size: result.bytes } : {}), ...(result.version ? { version: result.version } : {}),
          versionFrom: pinned ? "phone" : "latest",
        });
        app.externalVersionId = result.externalVersionId ?? (pinned ? phoneVersion!.id : null);
        app.version = result.version || (pinned ? phoneVersion!.version : app.version);
        if (this.state.mode === "service") await this.saveDownloaded(app);
      } else if (result.status === "unavailable" || result.status === "error") {
        const code = result.code || (result.status === "unavailable" ? "app_not_available" : "download_failed");
        this.reportChange(app.bundleId, { step, ok: false, code, status: "failed" });
        return { ...result, code };
      }
      return result;
    } catch (e) {
      const text = errorText(e);
      if (!queueOpened && !latestReported) this.flags.errorText = text;
      const code = codeOf(e);
      if (code === "update_required") {
        this.reportChange(app.bundleId, { status: "pending" });
        this.stopFlag = true;
        this.haltQueue("update_required");
        return { status: "cancelled", message: "Не скачивалось: нужна новая версия программы", notStarted: true };
      }
      if (code === "invalid_app") return { status: "error", message: text };
      this.haltQueue("apple");
      return { status: "stop", message: text };
    }
  }

  private async saveDownloaded(app: RunApp) {
    try {
      const snap = await readLibrary();
      const group = snap.apps.find((a) => a.bundleId === app.bundleId)?.groupId ?? null;
      await saveToLibrary([app as never], this.host.icons(), group, this.account?.email ?? null);
    } catch (e) {
      this.set({ error: "Файл сохранён, но библиотеку не удалось обновить. " + errorText(e) });
    }
  }

  async install(app: RunApp): Promise<StepResult> {
    if (this.stopFlag) return { status: "cancelled", message: "Не устанавливалось: перенос остановлен", notStarted: true };
    let queueOpened = false;
    try {
      const request = toDownloadRequest({ ...app, appStoreId: app.appStoreId ?? "" });
      this.flags.queueBegun = true;
      const queueId = await invokeCommand<string>("transfer_begin", { action: "install", udid: this.opts.preferredUdid, requests: [request], attempt: this.runId });
      queueOpened = true;
      this.reportChange(app.bundleId, { step: "verify", ok: true });
      if (this.stopFlag) return { status: "cancelled", message: "Остановлено до установки", notStarted: true };
      await this.settled();
      let result = await invokeCommand<StepResult>("install_app", { queueId, udid: this.opts.preferredUdid, request });
      result = { ...result };
      if (result.status === "installed") {
        this.reportChange(app.bundleId, { step: "install", ok: true });
        this.reportChange(app.bundleId, { step: "check", ok: true, status: "installed" });
        if (this.state.mode === "service") await this.recordInLibrary(app);
      } else if (result.status === "skipped") {
        this.reportChange(app.bundleId, { status: "skipped" });
      } else if (result.status === "error") {
        const code = result.code || "install_failed";
        const step = stepOfCode(code);
        if (step === "check") this.reportChange(app.bundleId, { step: "install", ok: true });
        this.reportChange(app.bundleId, { step, ok: false, code, status: "failed", detail: result.detail });
        result.code = code;
      } else if (result.status === "cancelled") {
        this.stopFlag = true;
        void cancelDownloads().catch(() => undefined);
        if (!result.started) result.notStarted = true;
      }
      return result;
    } catch (e) {
      const text = errorText(e);
      if (!queueOpened) this.flags.errorText = text;
      if (codeOf(e) === "update_required") {
        this.reportChange(app.bundleId, { status: "pending" });
        this.stopFlag = true;
        this.haltQueue("update_required");
        return { status: "cancelled", message: "Не устанавливалось: нужна новая версия программы", notStarted: true };
      }
      return { status: "error", message: text, notStarted: true };
    }
  }

  private async recordInLibrary(app: RunApp) {
    try {
      const packages = await listInstallPackages();
      const email = normalizeEmail(this.currentGroup.savedEmail ?? this.account?.email);
      const pkg = packages.find(
        (p) => p.bundleId === app.bundleId && (!p.appStoreId || !app.appStoreId || p.appStoreId === app.appStoreId) &&
          (!app.externalVersionId || p.externalVersionId === app.externalVersionId) &&
          (email ? normalizeEmail(p.accountEmail) === email : !!p.accountEmail),
      );
      const record = { ...app, version: app.externalVersionId ? app.version : pkg?.version || app.version, externalVersionId: app.externalVersionId ?? pkg?.externalVersionId ?? null };
      await recordInstalled(record as never, this.host.icons()[app.bundleId] ?? null, pkg?.accountEmail ?? null);
    } catch (e) {
      this.set({ error: "Установка подтверждена, но библиотеку не удалось обновить. " + errorText(e) });
    }
  }

  // ---- account wait ----

  private waitForAccount(expected: PurchaseAccount | null, offer: SavedOffer | null, switchable: boolean): Promise<WaitAnswer> {
    const current = this.account;
    if (expected ? sameAccount(expected, current) : signedIn(current)) return Promise.resolve("ok");
    if (this.stopFlag || !this.mounted) return Promise.resolve("stop");
    this.host.setBusy(false);
    const currentOfferPossible = !offer && !!expected && signedIn(current);
    return new Promise<WaitAnswer>((resolve) => {
      this.wait = {
        expected, pendingOffer: offer, currentOfferPossible, userSkip: false,
        answer: (a) => {
          this.lastSkipByUser = this.wait?.userSkip ?? false;
          this.wait = null;
          this.set({ choice: null, offer: false, switchable: false, loginPending: false, awaitingAccount: null });
          resolve(this.stopFlag || !this.mounted ? "stop" : a);
        },
      };
      this.set({ loginPending: true, awaitingAccount: expected, switchable });
      if (offer) this.set({ choice: offer });
      else if (currentOfferPossible) this.set({ offer: true });
      else this.host.requestLogin(expected);
    });
  }

  private answerWait(a: WaitAnswer) {
    this.wait?.answer(a);
  }

  private checkWait() {
    const w = this.wait;
    if (!w) return;
    const s = this.host.session();
    if (s.authenticating) return;
    if (w.expected ? sameAccount(w.expected, this.account) : signedIn(this.account)) {
      this.answerWait("ok");
      return;
    }
    if (this.state.offer && !signedIn(this.account)) {
      this.set({ offer: false });
      this.host.requestLogin(w.expected);
    }
  }

  chooseFiles() {
    if (this.wait && this.state.choice) this.answerWait({ files: this.state.choice.email });
  }

  chooseLogin() {
    const w = this.wait;
    if (!w || (!this.state.choice && !this.state.offer)) return;
    this.set({ choice: null, offer: false });
    this.host.requestLogin(w.expected);
  }

  chooseOther() {
    if (this.wait && !this.state.choice && !this.stopFlag) this.answerWait("other");
  }

  chooseSkip() {
    const w = this.wait;
    if (!w || !this.state.offer) return;
    w.userSkip = true;
    this.answerWait("skip");
  }

  // ---- stop, end, leave ----

  async cancel(): Promise<void> {
    this.stopFlag = true;
    this.userStop = true;
    this.flags.userStopped = true;
    if (this.state.running) {
      this.set({ stopping: true });
      if (!this.userStopJournaled && this.reportReachable) {
        this.userStopJournaled = true;
        this.reportChange(null, { stop: { code: "user_stopped", at: Date.now() } });
      }
    }
    if (this.wait) {
      this.host.closeLogin();
      this.answerWait("stop");
    }
    const results = await Promise.allSettled([cancelDownloads(), invokeCommand("cancel_installation")]);
    const failed = results.find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
    if (failed) this.set({ error: errorText(failed.reason) });
  }

  private startProgressPolling() {
    this.progressTimer = setInterval(() => {
      if (!this.state.running) return;
      downloadProgress().then((p) => this.set({ progress: p }), () => undefined);
    }, 700);
  }

  private async endRun() {
    if (this.progressTimer) clearInterval(this.progressTimer);
    this.progressTimer = null;
    const unlisten = this.unlistenInstall;
    this.unlistenInstall = null;
    void unlisten?.().catch(() => undefined);
    const outcomes = this.groupOutcomes;
    const outcome = this.userStop ? "stopped"
      : this.flags.crashed || outcomes.includes("failed") || outcomes.includes("stopped") ? "failed"
        : outcomes.includes("skipped") ? "skipped" : outcomes.length ? "ok" : "none";
    await this.finishAccount(outcome);
    this.unsubscribeTrail?.();
    this.unsubscribeTrail = null;
    this.record(outcome);
    const filesOnly = this.usedSavedFiles && !this.downloadedUnderAccount;
    this.set({
      running: false, stopping: false, finished: true, outcome, filesOnly,
      rows: this.state.rows.map((r) =>
        r.phase === "done" ? r : {
          ...r, phase: "done", status: "cancelled",
          message: r.phase === "ready" ? "Скачано, но не установлено"
            : r.phase === "installing" ? "Итог не подтверждён. Проверьте iPhone перед повтором." : "Не выполнялось: очередь завершена",
        }),
    });
    this.host.setBusy(false);
  }

  private async finishAccount(outcome: string) {
    const s = this.host.session();
    const bad = outcome === "failed" || outcome === "stopped" || outcome === "skipped";
    // A run that went badly keeps the sign-in for another try; after a failed
    // sign-out the personal clean-up is left to sign out.
    if (s.autoLogout && bad) this.keepSignIn = true;
    if (this.failedSignOut) this.keepSignIn = false;
    let refresh = !!this.failedSignOut;
    let cleaned = false;
    try {
      if (this.transferOwed) {
        await invokeCommand("end_transfer");
        this.transferOwed = false;
      }
      if (this.state.mode === "personal") {
        if (this.keepSignIn && !this.cleanedAfterGroup) {
          try {
            await keepSignInPreference();
          } catch (e) {
            this.set({ error: "Не удалось сохранить выбор выхода. " + errorText(e) });
            this.keepSignIn = false;
            refresh = true;
          }
        }
        await cleanupPersonalSession();
        cleaned = true;
        if (!refresh && s.autoLogout && outcome === "ok") this.setAccount({ available: false, email: null });
      }
    } catch (e) {
      this.set({ error: "Не удалось завершить перенос. " + errorText(e) });
    }
    if (refresh) {
      try {
        this.setAccount(await appleAccount());
      } catch {
        // the widget reads it again itself
      }
    }
    const email = signedIn(this.account) ? this.account.email : null;
    let accountFiles: RunState["accountFiles"] = null;
    if (email) {
      try {
        const mine = (await listInstallPackages()).filter((p) => normalizeEmail(p.accountEmail) === normalizeEmail(email));
        const byId = new Map(mine.map((p) => [p.bundleId, p.bytes]));
        accountFiles = byId.size ? { count: byId.size, bytes: [...byId.values()].reduce((a, b) => a + b, 0) } : null;
      } catch {
        accountFiles = null;
      }
    }
    this.set({
      filesCleaned: cleaned, accountFiles, logoutFailed: !!this.failedSignOut && !!email,
      logoutSkippedEmail: email && (this.failedSignOut || (s.autoLogout && bad)) ? email : null,
    });
  }

  private record(outcome: string) {
    const header = this.header;
    if (!header) return;
    const finishedAt = Date.now();
    const items = this.opts.apps.map((app) => {
      const r = this.results.get(app.bundleId);
      const installing = this.installing.has(app.bundleId) || !!r?.installing;
      const status = recordedStatus(r?.status, installing);
      const unconfirmed = status === "failed" && (!r || r.status === "cancelled");
      const code = unconfirmed ? "not_confirmed"
        : status === "failed" ? (r?.code ?? null)
          : status === "unavailable" ? (r?.code ?? "app_not_available")
            : status === "account_skipped" ? (r?.code ?? null) : null;
      const reason = unconfirmed ? "Итог не подтверждён. Проверьте iPhone перед повтором."
        : (status === "failed" || status === "unavailable") && r?.message ? r.message : null;
      return {
        bundleId: app.bundleId, name: app.name, appStoreId: app.appStoreId || null, version: r?.version || app.version || "",
        status, code, reason, account: r?.account ?? null, fromFile: this.fromFiles.has(app.bundleId),
      };
    });
    const run = {
      ...header, finishedAt, outcome: outcome === "none" ? "failed" : outcome, ...runReason(this.flags),
      stop: runStop(this.flags, this.halt, finishedAt), items,
    };
    this.reportReachable = false;
    this.runId = null;
    const icons = this.host.icons();
    this.chain = this.chain.then(() => recordRun(run, icons)).catch(() => undefined);
  }

  // The journal's last call, for tests and for leaving in order.
  journalSettled(): Promise<void> {
    return this.chain;
  }

  async leave(navigate: () => void): Promise<void> {
    if (this.state.running) return;
    this.leaving = true;
    try {
      if (this.transferOwed) {
        await invokeCommand("end_transfer");
        this.transferOwed = false;
      }
      if (this.state.mode === "personal") await this.finishPersonalSession();
      navigate();
    } catch (e) {
      this.leaving = false;
      this.set({ error: errorText(e) });
    }
  }

  private async finishPersonalSession() {
    if (this.keepSignIn) await keepSignInPreference().catch(() => undefined);
    await cleanupPersonalSession();
  }

  attach() {
    this.mounted = true;
  }

  dispose() {
    this.wait?.answer("stop");
    if (!this.state.running && this.state.mode === "personal") void this.finishPersonalSession().catch(() => undefined);
    this.mounted = false;
    if (this.progressTimer) clearInterval(this.progressTimer);
  }

  get accountKeyOfAwaited(): string {
    return accountKey(this.state.awaitingAccount);
  }
}
