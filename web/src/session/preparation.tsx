// The first-run preparation of the App Store client's sign-in data: its
// status polled from the native side, its speed and its wording.
import { useEffect, useRef, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";

export interface PrepareStatus {
  state: "ready" | "waiting" | "running" | "failed";
  done: number;
  total: number;
  attempt: number;
  retryIn: number;
  reason?: string | null;
}

export const READY: PrepareStatus = { state: "ready", done: 0, total: 0, attempt: 0, retryIn: 0, reason: null };
export const PREPARE_POLL_MS = 500;
const SPEED_WINDOW_MS = 8000;

export function useLoginPreparation() {
  const [view, setView] = useState<PrepareStatus>(READY);
  const [speed, setSpeed] = useState(0);
  const samples = useRef<{ at: number; done: number }[]>([]);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let ready = false;
      try {
        const s = await invokeCommand<PrepareStatus>("login_prepare_status");
        if (!live) return;
        const now = Date.now();
        const kept = [...samples.current, { at: now, done: s.done }].filter((x) => now - x.at <= SPEED_WINDOW_MS);
        samples.current = kept;
        const first = kept[0];
        const last = kept[kept.length - 1];
        setSpeed(last.at - first.at >= 2000 ? (last.done - first.done) / ((last.at - first.at) / 1000) : 0);
        setView(s);
        ready = s.state === "ready";
      } catch {
        // A failed read changes nothing; the next one follows.
      }
      if (live && !ready) timer = setTimeout(poll, PREPARE_POLL_MS);
    };
    void poll();
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  return { view, speed, retry: () => invokeCommand<void>("login_prepare_retry") };
}

export const preparationPercent = (v: PrepareStatus): number =>
  v.total <= 0 ? 0 : Math.min(100, Math.floor((v.done / v.total) * 100));

export const preparationAmount = (v: PrepareStatus): string =>
  Math.floor(v.done / 1_000_000) + " из " + Math.round(v.total / 1_000_000) + " МБ";

export function remainingTimeText(bytesLeft: number, speed: number): string {
  if (speed <= 0) return "считаем время";
  const t = bytesLeft / speed;
  if (t < 10) return "осталось меньше 10 с";
  if (t < 50) return "осталось около " + Math.ceil(t / 10) * 10 + " с";
  if (t < 75) return "осталось около минуты";
  return "осталось около " + String(Math.ceil(t / 30) / 2).replace(".", ",") + " мин";
}

export function preparationProgressLines(v: PrepareStatus, speed: number): [string, string] {
  if (v.state === "waiting") return ["Связь прервалась.", "Повторим через " + v.retryIn + " с, попытка " + v.attempt + " из 3."];
  return ["Скачиваем файлы для связи с Apple,", remainingTimeText(v.total - v.done, speed) + "."];
}

// A reason the App Store client words itself: a Russian sentence that says
// what is missing on this computer and how to set it up.
const isClientReason = (reason: string | null | undefined): reason is string =>
  typeof reason === "string" && /[А-Яа-яЁё]/.test(reason);

export function preparationFailureText(reason: string | null | undefined): string {
  if (reason === "disk") return "Не удалось записать файлы на диск.";
  if (reason === "missing_tool") return "Вход в аккаунт недоступен. Переустановите приложение.";
  if (isClientReason(reason)) return reason;
  return "Не удалось скачать файлы для входа.";
}

// What keeps the sign-in from going on until something is installed or
// changed on this computer (waiting does not help), or null.
export function preparationBlocker(v: PrepareStatus): string | null {
  if (v.state === "ready") return null;
  if (v.state === "failed" && v.reason === "missing_tool") return preparationFailureText(v.reason);
  return isClientReason(v.reason) ? v.reason : null;
}

const isHardFailure = (v: PrepareStatus) =>
  (v.state === "failed" && (v.reason === "disk" || v.reason === "missing_tool")) || preparationBlocker(v) !== null;

export function preparationLineText(v: PrepareStatus): string {
  const blocker = preparationBlocker(v);
  if (blocker) return blocker;
  if (v.state === "running") return "Готовим первый вход";
  if (isHardFailure(v)) return preparationFailureText(v.reason);
  return "Ждём интернет для входа";
}

// The sidebar line under the account plaque, once there is something to
// download: a failure before any size is known (a missing tool or client) is
// told by the sign-in dialog, not by an empty progress bar here.
export function PreparationLine() {
  const { view } = useLoginPreparation();
  if (view.state === "ready" || view.total === 0) return null;
  const percent = preparationPercent(view);
  const sentences = preparationLineText(view).split(/(?<=\. )/);
  return (
    <div className="tk-prepare" role="status">
      <div className="tk-prepare-line">
        <span className="tk-prepare-text">
          {sentences.map((s, i) => (
            <span key={i}>{s.trim()}</span>
          ))}
        </span>
        {isHardFailure(view) ? null : <b>{percent}%</b>}
      </div>
      <div className="auth-progress">
        <span style={{ transform: `scaleX(${percent / 100})` }} />
      </div>
    </div>
  );
}
