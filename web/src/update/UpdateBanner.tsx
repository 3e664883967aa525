// The sidebar's update banner, the hint shown after a failure, and the line
// of the settings page.
import { useEffect, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { ArrowUpIcon, SpinnerIcon } from "../frame/icons";
import { bannerView, readUpdateState, retryUpdate, updatePercent, useUpdateState } from "./updateState";

const updateNow = () => invokeCommand<void>("app_update_now");

export function UpdateBanner({ busy }: { busy: boolean }) {
  const picture = useUpdateState();
  const [install, setInstall] = useState<"idle" | "installing" | "failed">("idle");

  useEffect(() => {
    if (isDesktop) invokeCommand<void>("app_update_busy", { busy }).catch(() => undefined);
  }, [busy]);

  useEffect(() => setInstall("idle"), [picture.ready]);

  const view = bannerView(picture, busy, install === "failed");
  if (!view) return null;
  const percent = updatePercent(picture);
  return (
    <div className={view.tone === "bad" ? "tk-update failed" : "tk-update"} role="status">
      <ArrowUpIcon />
      <div className="tk-update-body">
        <b>{view.title}</b>
        {view.note.split("\n").map((line, i) => (
          <small key={i}>{line}</small>
        ))}
        {view.next ? <small>{view.next}</small> : null}
        {view.phase === "downloading" ? (
          <div className="tk-update-bar" role="progressbar" aria-label="Скачивание новой версии" aria-valuenow={percent ?? undefined}
            aria-valuemin={0} aria-valuemax={100}>
            <span style={{ transform: `translateX(-${100 - (percent ?? 0)}%)` }} />
          </div>
        ) : null}
        {view.phase === "failed" && picture.found ? (
          <button type="button" className="tk-update-main" onClick={() => void retryUpdate()}>
            Повторить
          </button>
        ) : null}
        {view.phase === "check" && (picture.failed || picture.noRelease) ? (
          <button type="button" className="tk-update-main" onClick={() => void retryUpdate()}>
            Проверить снова
          </button>
        ) : null}
        {view.phase === "ready" ? (
          <button
            type="button"
            className="tk-update-main"
            disabled={busy || install === "installing"}
            title={busy ? "Доступно после переноса" : undefined}
            onClick={async () => {
              setInstall("installing");
              try {
                await updateNow();
              } catch {
                setInstall("failed");
              }
            }}
          >
            {install === "installing" ? "Обновляем…" : install === "failed" ? "Повторить" : "Обновить сейчас"}
          </button>
        ) : null}
        {view.phase === "ready" && picture.failed && picture.found && picture.found !== picture.ready ? (
          <button type="button" className="tk-update-alt" onClick={() => void retryUpdate()}>
            Повторить скачивание {picture.found}
          </button>
        ) : null}
      </div>
    </div>
  );
}

export function UpdateHint({ busy = false }: { busy?: boolean }) {
  const picture = useUpdateState();
  const [installing, setInstalling] = useState(false);
  if (!picture.found && !picture.ready) return null;
  const percent = updatePercent(picture);
  return (
    <div className="tk-update-hint">
      <span>
        Есть новая версия {picture.ready ?? picture.found} — обновите программу и повторите.
        <br />
        Возможно, это уже исправлено.
      </span>
      {picture.ready ? (
        <button
          type="button"
          disabled={busy || installing}
          title={busy ? "Доступно после переноса" : undefined}
          onClick={async () => {
            setInstalling(true);
            try {
              await updateNow();
            } catch {
              setInstalling(false);
            }
          }}
        >
          {installing ? "Обновляем…" : "Обновить сейчас"}
        </button>
      ) : picture.failed ? (
        <button type="button" onClick={() => void retryUpdate()}>
          Повторить скачивание
        </button>
      ) : (
        <span className="tk-update-wait">
          <SpinnerIcon size={14} />
          Скачиваем{percent === null ? "…" : " · " + percent + " %"}
        </span>
      )}
    </div>
  );
}

export function UpdateAutoNote() {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    readUpdateState().then(
      (s) => live && setEnabled(s.enabled === true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return enabled ? <p>Новые версии скачиваются сами и устанавливаются при закрытии программы.</p> : null;
}
