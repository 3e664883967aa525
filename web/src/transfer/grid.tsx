// Pieces of the application grid shared by the transfer, library, catalog and
// history pages: count rows, the application icon and two-line texts.
import { Fragment, useEffect, useState, type ReactNode } from "react";
import { Icon, type IconName } from "./icons";
import "./grid.css";

export type StatsMark = "inst" | "gap" | "cloud" | "cloudok" | "miss" | "wait" | "q" | "accm" | "entm" | "sel" | "file" | "ok" | "err";

export interface StatsRow {
  key: string;
  mark: StatsMark;
  count: number;
  label: string;
  sub?: string;
  tone?: "sub" | "sel";
  go?: string;
}

const MARK_ICONS: Partial<Record<StatsMark, IconName>> = {
  miss: "cloud-off", cloudok: "cloud", accm: "lock", entm: "shield-check", sel: "check", ok: "check",
  file: "download", err: "alert", q: "clock", wait: "loader",
};

export function iconHue(id: string): number {
  let h = 7;
  for (const ch of id) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

export function lineBreaks(lines: readonly ReactNode[]): ReactNode {
  return lines.map((line, i) => (
    <Fragment key={i}>
      {i > 0 && <br />}
      {line}
    </Fragment>
  ));
}

export interface GlyphCard {
  id: string;
  name: string;
  badge?: "ent" | "miss" | "cloud" | null;
  // What the colour comes from when not the id: an entry of the catalog keeps
  // the colour the catalog gave it.
  hueId?: string;
}

const BADGE_ICONS: Record<"ent" | "miss" | "cloud", IconName> = { ent: "shield-check", miss: "cloud-off", cloud: "cloud" };

export function AppIconGlyph({ card, src }: { card: GlyphCard; src?: string | null }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const showImage = !!src && !failed;
  const letter = Array.from(card.name)[0]?.toLocaleUpperCase("ru") ?? "A";
  return (
    <span className={"tk-ic" + (showImage ? " img" : "")} aria-hidden="true" style={{ "--h": iconHue(card.hueId ?? card.id) } as React.CSSProperties}>
      {showImage ? <img src={src} alt="" loading="lazy" onError={() => setFailed(true)} /> : letter}
      {card.badge && (
        <span className={"tk-cl" + (card.badge === "miss" ? " miss" : "")}>
          <Icon name={BADGE_ICONS[card.badge]} size={12} />
        </span>
      )}
    </span>
  );
}

export function StatsList({ rows, reading = false, onGoto }: { rows: readonly StatsRow[] | null; reading?: boolean; onGoto?: (go: string) => void }) {
  if (!rows?.length) {
    if (!reading) return null;
    return (
      <ul className="tk-stats" aria-live="polite">
        <li className="tk-srow">
          <span className="tk-sin">
            <span className="tk-mk wait"><Icon name="loader" className="spinning" /></span>
            <b className="tk-num">—</b>
            <span className="tk-lbl">Читаем приложения…</span>
          </span>
        </li>
      </ul>
    );
  }
  return (
    <ul className="tk-stats">
      {rows.map((r) => {
        const icon = MARK_ICONS[r.mark];
        const inner = (
          <>
            <span className={"tk-mk " + r.mark}>{icon && <Icon name={icon} className={r.mark === "wait" ? "spinning" : undefined} />}</span>
            <b className="tk-num">{r.count}</b>
            <span className="tk-lbl">
              {r.label}
              {r.sub && <small>{r.sub}</small>}
            </span>
          </>
        );
        const go = r.go;
        return (
          <li key={r.key} className={"tk-srow" + (r.tone ? " " + r.tone : "")}>
            {go && onGoto ? (
              <button type="button" className="tk-sin" title="Показать в списке" onClick={() => onGoto(go)}>
                {inner}
                <span className="tk-go"><Icon name="chevron" /></span>
              </button>
            ) : (
              <span className="tk-sin">{inner}</span>
            )}
          </li>
        );
      })}
    </ul>
  );
}
