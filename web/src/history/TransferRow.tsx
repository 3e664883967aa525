// One transfer of the history list: its phones, what it moved, how it ended.
import type { TransferSummary } from "../bridge/history";
import { AppIconChip, HIcon, Pill, PhoneGlyph, StatusBar } from "./parts";
import {
  accountText, ATTEMPT_FORMS, countText, deviceLabel, ERROR_FORMS, stageText, stateLook, timeRange, type Login,
} from "./wording";

export function TransferDevices({ summary }: { summary: TransferSummary }) {
  const target = deviceLabel(summary.target);
  return (
    <div className="h-devs">
      {summary.source && (
        <>
          <span className="h-dev src">
            <PhoneGlyph label={deviceLabel(summary.source)} />
            {deviceLabel(summary.source)}
          </span>
          <span className="h-arrow"><HIcon name="arrow" size={14} /></span>
        </>
      )}
      <span className="h-dev">
        <PhoneGlyph label={target} />
        {target}
      </span>
    </div>
  );
}

export function TransferMeta({ summary, login }: { summary: TransferSummary; login: Login | null }) {
  const account = accountText(summary.login, login);
  return (
    <div className="h-meta">
      {summary.from.stub > 0 && <span><HIcon name="stub" size={13} />заглушки {summary.from.stub}</span>}
      {summary.from.lib > 0 && <span><HIcon name="library" size={13} />{summary.source ? "+ " : ""}библиотека {summary.from.lib}</span>}
      {account && <span><HIcon name="person" size={13} />{account}</span>}
      {summary.number !== null && <span>№ {summary.number}</span>}
    </div>
  );
}

export function TransferStateCell({ summary }: { summary: TransferSummary }) {
  const c = summary.counts;
  const live = summary.state === "live";
  const look = stateLook(summary.state, summary.stopCode, c.failed);
  const notes: string[] = [];
  if (live) {
    notes.push(c.installed + " из " + c.all);
    if (summary.current) notes.push(summary.current);
  } else if (summary.state === "none") {
    notes.push(stageText(summary.blockedStage) ?? "Не дошло до установки");
  } else {
    notes.push(c.installed + " из " + c.all);
    if (look.manual) notes.push("остановлено вручную");
    if (c.skipped > 0) notes.push(c.skipped + " уже было");
    if (c.failed > 0) notes.push(countText(c.failed, ERROR_FORMS));
  }
  return (
    <div className="h-st">
      <Pill tone={look.tone}>{look.text}</Pill>
      <StatusBar counts={c} live={live} />
      <div className="h-note">
        <span>{notes.join(" · ")}</span>
        {summary.attempts > 1 && <span className="h-tries">{countText(summary.attempts, ATTEMPT_FORMS)}</span>}
      </div>
    </div>
  );
}

export function TransferRow({ summary, login, onOpen }: { summary: TransferSummary; login: Login | null; onOpen: (key: string) => void }) {
  const more = summary.counts.all - 5;
  return (
    <button type="button" className="h-row" onClick={() => onOpen(summary.key)}>
      <div className="h-main">
        <TransferDevices summary={summary} />
        <TransferMeta summary={summary} login={login} />
      </div>
      <TransferStateCell summary={summary} />
      <div className={"h-right " + stateLook(summary.state, summary.stopCode, summary.counts.failed).tone}>
        <div className="h-stack">
          {summary.preview.map((p) => (
            <AppIconChip key={p.bundleId} item={p} failed={p.status === "failed"} dim={p.status === "pending"} />
          ))}
          {more > 0 && <span className="h-more">+{more}</span>}
        </div>
        <span className="h-time">{timeRange(summary.startedAt, summary.finishedAt)}</span>
      </div>
      <span className="h-chev"><HIcon name="down" /></span>
    </button>
  );
}
