// One page-wide picture of the self-update: fed by the native side's events
// and by reads of app_update_state, shared by every banner, hint and note.
import { useEffect, useSyncExternalStore } from "react";
import { invokeCommand, isDesktop, listenEvent } from "../bridge";
import { MAKER_SITE } from "../version";

export interface UpdateState {
  version: string | null;
  enabled: boolean;
  required: boolean;
  found: string | null;
  downloaded: number;
  total: number | null;
  failed: boolean;
  noRelease: boolean;
}

export interface UpdatePicture {
  found: string | null;
  ready: string | null;
  downloaded: number;
  total: number | null;
  failed: boolean;
  required: boolean;
  enabled: boolean;
  noRelease: boolean;
}

const START: UpdatePicture = { found: null, ready: null, downloaded: 0, total: null, failed: false, required: false, enabled: true, noRelease: false };

let picture: UpdatePicture = START;
let started = false;
const subscribers = new Set<() => void>();

function merge(patch: Partial<UpdatePicture>) {
  picture = { ...picture, ...patch };
  for (const s of [...subscribers]) s();
}

export const readUpdateState = () => invokeCommand<UpdateState>("app_update_state");

export function fromState(s: UpdateState): UpdatePicture {
  return {
    found: s.found ?? s.version ?? null,
    ready: s.version ?? null,
    downloaded: s.downloaded ?? 0,
    total: s.total ?? null,
    failed: s.failed === true,
    required: s.required === true,
    enabled: s.enabled !== false,
    noRelease: s.noRelease === true,
  };
}

async function refresh() {
  try {
    merge(fromState(await readUpdateState()));
  } catch {
    // The picture keeps its last values.
  }
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

const EVENTS: [string, (payload: unknown) => void][] = [
  ["app-update-found", (p) => merge({ found: text(p), downloaded: 0, total: null, failed: false, noRelease: false })],
  [
    "app-update-progress",
    (p) => {
      const o = (p ?? {}) as { version?: unknown; downloaded?: unknown; total?: unknown };
      merge({
        found: text(o.version),
        downloaded: typeof o.downloaded === "number" ? o.downloaded : 0,
        total: typeof o.total === "number" ? o.total : null,
      });
    },
  ],
  ["app-update-failed", (p) => merge({ found: text(p), failed: true })],
  ["app-update-check-failed", () => merge({ failed: true })],
  ["app-update-none", () => merge({ noRelease: true, failed: false })],
  [
    "app-update-ready",
    (p) => {
      merge({ found: text(p), ready: text(p), failed: false });
      void refresh();
    },
  ],
  [
    "app-update-policy",
    (p) => {
      merge({ required: p === true });
      void refresh();
    },
  ],
  ["app-update-withdrawn", () => merge({ found: null, ready: null, downloaded: 0, total: null, failed: false })],
];

function start() {
  if (started || !isDesktop) return;
  started = true;
  const subscriptions = EVENTS.map(([name, apply]) => listenEvent(name, (e) => apply(e.payload)));
  void Promise.allSettled(subscriptions).then(refresh);
}

function subscribe(fn: () => void) {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

export function useUpdateState(): UpdatePicture {
  useEffect(start, []);
  return useSyncExternalStore(subscribe, () => picture, () => picture);
}

export function updatePercent(p: Pick<UpdatePicture, "downloaded" | "total">): number | null {
  if (p.total === null || !(p.total > 0)) return null;
  return Math.min(100, Math.floor((p.downloaded / p.total) * 100));
}

export async function retryUpdate(): Promise<void> {
  merge({ failed: false, noRelease: false, downloaded: 0, total: null });
  try {
    await invokeCommand<void>("app_update_retry");
  } catch {
    merge({ failed: true });
  }
}

export async function checkUpdateBeforeTransfer(): Promise<{ required: boolean; selfUpdate: boolean }> {
  if (!isDesktop) return { required: false, selfUpdate: true };
  try {
    const s = await readUpdateState();
    return { required: s.required === true, selfUpdate: s.enabled !== false };
  } catch {
    return { required: false, selfUpdate: true };
  }
}

export function updateRequiredText({ selfUpdate }: { selfUpdate: boolean }): string {
  return selfUpdate
    ? "Нужна новая версия программы. Обновите её в левой панели и повторите перенос."
    : "Нужна новая версия программы. Скачайте её на " + MAKER_SITE + ", установите поверх этой и повторите перенос.";
}

export interface BannerView {
  phase: "ready" | "check" | "failed" | "downloading";
  title: string;
  note: string;
  tone: "accent" | "bad";
  next?: string;
}

export function bannerView(p: UpdatePicture, busy: boolean, installFailed: boolean): BannerView | null {
  const percent = updatePercent(p);
  if (p.ready) {
    const view: BannerView = {
      phase: "ready",
      title: "Версия " + p.ready + " готова",
      tone: installFailed ? "bad" : "accent",
      note: installFailed
        ? "Не удалось установить. Повторите позже."
        : busy
          ? "Обновим после переноса"
          : p.required
            ? "Обязательное обновление"
            : "Установится при закрытии",
    };
    if (p.found && p.found !== p.ready)
      view.next = p.failed
        ? "Версия " + p.found + " не скачалась"
        : "Скачиваем версию " + p.found + (percent === null ? "…" : ", " + percent + " %");
    return view;
  }
  if (!p.found && p.required) {
    if (!p.enabled)
      return {
        phase: "failed",
        title: "Нужна новая версия программы",
        note: "Скачайте её на " + MAKER_SITE + " и установите поверх этой",
        tone: "bad",
      };
    return {
      phase: "check",
      title: "Нужна новая версия программы",
      note: p.failed
        ? "Не удалось проверить обновления"
        : p.noRelease
          ? "Выпуск ещё не готов.\nПроверьте позже или скачайте с " + MAKER_SITE
          : "Ищем новую версию…",
      tone: p.failed || p.noRelease ? "bad" : "accent",
    };
  }
  if (!p.found) return null;
  if (p.failed) return { phase: "failed", title: "Не удалось скачать новую версию", note: "Версия " + p.found, tone: "bad" };
  return {
    phase: "downloading",
    title: "Новая версия " + p.found,
    note: percent === null ? "Скачиваем…" : "Скачиваем, " + percent + " %",
    tone: "accent",
  };
}
