// The open transfer queue on screen: the runner bound to the Apple ID
// session, the run's application list and the dock that leads the user.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { showToast, type DeviceInfo } from "../bridge";
import { useAppleSession } from "../session/AppleSession";
import { UpdateHint } from "../update/UpdateBanner";
import { dockView, type DockAction } from "./dock";
import { AppGrid, useClickGuard } from "./AppList";
import { Icon } from "./icons";
import { logoutReminder } from "./purchaseAccount";
import { runListView, type RunApp } from "./runRows";
import { TransferRunner, type AccountMode, type RunState } from "./runner";
import { formatSize, pluralRu } from "./wording";

export interface RunController extends RunState {
  runner: TransferRunner;
  target: DeviceInfo | undefined;
  onBack: () => void;
  onHome: () => void;
}

export interface TransferRunProps {
  apps: RunApp[];
  icons: Record<string, string | null | undefined>;
  devices: DeviceInfo[];
  preferredUdid: string;
  sourceUdid: string;
  placeholders: number;
  initialAccountMode: AccountMode;
  onDownloadBusyChange: (busy: boolean) => void;
  onInstallationBusyChange: (busy: boolean) => void;
  onBack: () => void;
  onHome: () => void;
  children: (run: RunController) => ReactNode;
}

export function TransferRun(p: TransferRunProps) {
  const session = useAppleSession();
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const props = useRef(p);
  props.current = p;
  const [runner] = useState(
    () =>
      new TransferRunner(
        { apps: p.apps, devices: p.devices, preferredUdid: p.preferredUdid, sourceUdid: p.sourceUdid, placeholders: p.placeholders, mode: p.initialAccountMode, autoStart: true },
        {
          session: () => sessionRef.current,
          setSessionAccount: (a) => sessionRef.current.setAccount(a),
          setBusy: (b) => sessionRef.current.setBusy(b),
          requestLogin: (e) => sessionRef.current.requestLogin(e),
          closeLogin: () => void sessionRef.current.closeLogin(true),
          onDownloadBusyChange: (b) => props.current.onDownloadBusyChange(b),
          onInstallationBusyChange: (b) => props.current.onInstallationBusyChange(b),
          icons: () => props.current.icons,
        },
      ),
  );
  const state = useSyncExternalStore((l) => runner.subscribe(l), () => runner.state);
  useEffect(() => {
    runner.attach();
    return () => runner.dispose();
  }, [runner]);
  useEffect(() => runner.updateDevices(p.devices), [runner, p.devices]);
  useEffect(() => runner.sessionChanged(), [runner, session.account, session.authenticating, session.preferenceSaving, session.autoLogout]);
  const cancelled = useRef(session.loginCancelled);
  useEffect(() => {
    if (session.loginCancelled !== cancelled.current) {
      cancelled.current = session.loginCancelled;
      runner.loginCancelled();
    }
  }, [runner, session.loginCancelled]);
  const target = p.devices.find((d) => d.udid === p.preferredUdid);
  return <>{p.children({ ...state, runner, target, onBack: p.onBack, onHome: p.onHome })}</>;
}

export function RunList({ run, icons, savedIds }: { run: RunController; icons: Record<string, string | null | undefined>; savedIds: ReadonlySet<string> }) {
  const view = runListView(run.rows, run.progress, run.installProgress, savedIds);
  const noop = () => undefined;
  return (
    <section className="tk-apps" aria-label="Приложения в переносе">
      <AppGrid view={view} icons={icons} locked onToggle={noop} onSave={noop} />
    </section>
  );
}

const DONE_ICONS = { ok: "check", stop: "stop", warn: "triangle" } as const;

export function TransferDock({ run }: { run: RunController }) {
  const session = useAppleSession();
  const [signOut, setSignOut] = useState({ pending: false, done: false, failed: false });
  const [deleteFiles, setDeleteFiles] = useState(run.mode !== "service");
  useEffect(() => {
    if (run.running) setSignOut({ pending: false, done: false, failed: false });
  }, [run.running]);
  useEffect(() => setDeleteFiles(run.mode !== "service"), [run.finished, run.mode]);
  const account = session.account;
  const view = dockView({
    rows: run.rows, progress: run.progress, running: run.running, stopping: run.stopping, finished: run.finished, error: run.error,
    loginPending: run.loginPending, awaitingAccount: run.awaitingAccount, ready: run.ready, targetAccessible: !!run.target?.accessible,
    preferenceSaving: session.preferenceSaving, authenticating: session.authenticating, choice: run.choice, accountFiles: run.accountFiles,
    reminder: logoutReminder({ outcome: run.outcome, logoutSkippedEmail: run.logoutSkippedEmail, logoutFailed: run.logoutFailed, account, autoLogout: session.autoLogout }),
    switchTo: run.switchable ? { email: account?.available ? account.email : null, signed: !!account?.available } : null,
    tryCurrent: run.offer && account?.available ? account : null,
    account,
    result: { outcome: run.outcome, account, autoLogout: session.autoLogout, mode: run.mode, filesCleaned: run.filesCleaned, loggedOut: signOut.done, filesOnly: run.filesOnly },
  });
  const guard = useClickGuard(view.primary.action);
  const doSignOut = async (withFiles: boolean) => {
    if (signOut.pending) return;
    setSignOut({ pending: true, done: false, failed: false });
    let ok = false;
    try {
      ok = await session.requestLogout(withFiles);
    } catch {
      ok = false;
    }
    setSignOut({ pending: false, done: ok, failed: !ok });
    if (ok && withFiles !== undefined && view.primary.action === "logoutDone") {
      showToast(withFiles ? "Вышли из аккаунта, файлы удалены" : "Вышли из аккаунта");
      void run.runner.leave(run.onHome);
    }
  };
  const act = (a: DockAction) => {
    const r = run.runner;
    switch (a) {
      case "start": return void r.start();
      case "stop": return void r.cancel();
      case "done": return void r.leave(run.onHome);
      case "files": return r.chooseFiles();
      case "login": return r.chooseLogin();
      case "other": return r.chooseOther();
      case "skip": return r.chooseSkip();
      case "logoutDone": return void doSignOut(deleteFiles);
    }
  };
  const working = view.phase === "work" || view.phase === "stopping";
  return (
    <footer className="tk-dock">
      <div className="tk-dock-in">
        <div className={"tk-bar-act" + (view.phase === "done" ? " done" : "")}>
          {view.phase === "done" && view.done && <span className={"tk-rico " + view.done}><Icon name={DONE_ICONS[view.done]} /></span>}
          <div className="tk-dtxt">
            {working ? (
              <div className="tk-prog">
                <div className="tk-top"><b className="tk-num" aria-live="polite">{view.title}</b></div>
                {view.now && <span className="tk-mut">{view.now}</span>}
                <div className="tk-big" role="progressbar" aria-label="Общий прогресс переноса" aria-valuemin={0} aria-valuemax={100} aria-valuenow={view.percent ?? 0}>
                  <i style={{ transform: `translateX(${(view.percent ?? 0) - 100}%)` }} />
                </div>
                {view.sub.map((line) => <span key={line} className="tk-mut">{line}</span>)}
              </div>
            ) : (
              <p className="tk-dsay" aria-live="polite">
                <b>{view.title}</b>
                {view.sub.map((line) => <span key={line}>{line}</span>)}
              </p>
            )}
            {view.alt && <button type="button" className="tk-lnk tk-dalt" onClick={guard(() => act(view.alt!.action))}>{view.alt.label}</button>}
            {view.error && <p className="tk-derr" role="alert">{view.error}</p>}
            {(view.error || view.done === "warn" || view.done === "stop") && <UpdateHint busy={run.running} />}
            {view.deleteFiles && (
              <DeleteFilesChoice files={view.deleteFiles} checked={deleteFiles} disabled={signOut.pending} onChange={setDeleteFiles} />
            )}
            {signOut.failed && (view.logout || view.deleteFiles) && (
              <p className="tk-derr" role="alert">
                {view.deleteFiles && deleteFiles ? <>Не удалось удалить файлы и выйти.<br />Повторите или снимите галочку.</> : "Не удалось выйти из аккаунта."}
              </p>
            )}
          </div>
          <div className="tk-dacts">
            {view.logout && (
              <button type="button" className="tk-dbtn danger" disabled={signOut.pending || session.authenticating} onClick={() => void doSignOut(false)}>
                {signOut.pending ? <><Icon name="loader" className="spinning" />Выходим…</> : "Выйти из аккаунта"}
              </button>
            )}
            {view.back && (
              <button type="button" className="tk-dbtn sec" disabled={run.running} onClick={guard(() => void run.runner.leave(run.onBack))}>Отмена</button>
            )}
            {view.secondary && (
              <button type="button" className="tk-dbtn sec" disabled={signOut.pending} onClick={guard(() => act(view.secondary!.action))}>{view.secondary.label}</button>
            )}
            {view.phase === "login" && view.secondary && (
              <button type="button" className="tk-dbtn sec" onClick={guard(() => act("stop"))}><Icon name="stop" />Остановить</button>
            )}
            <button type="button" className={"tk-dbtn " + (view.primary.kind ?? "primary")} disabled={!!view.primary.disabled || signOut.pending}
              onClick={guard(() => act(view.primary.action))}>
              {view.primary.action === "stop" && <Icon name="stop" />}
              {view.primary.label}
              {view.primary.count != null && <span className="tk-cnt tk-num">{view.primary.count}</span>}
            </button>
          </div>
        </div>
      </div>
    </footer>
  );
}

// The choice to delete the account's saved files on signing out; its hint
// says what the box as it stands will do.
export function DeleteFilesChoice({ files, checked, disabled, onChange }: {
  files: { count: number; bytes: number };
  checked: boolean;
  disabled: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="tk-dfiles">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <b>Удалить скачанные файлы этого Apple ID</b>
        <small>{files.count} {pluralRu(files.count, "app")} · {formatSize(files.bytes)}</small>
        <small>{checked ? "Снимите галочку, если это аккаунт сервиса." : "Файлы останутся на компьютере: отметьте, если это не аккаунт сервиса."}</small>
      </span>
    </label>
  );
}
