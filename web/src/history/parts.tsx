// Small pieces shared by the history list and the transfer details: icons,
// tone dots, the status bar, application chips and the phone glyph.
import type { CSSProperties, ReactNode } from "react";
import { historyIconUrl, type StatusCounts } from "../bridge/history";
import { AppIconGlyph } from "../transfer/grid";
import type { Tone } from "./wording";

const PATHS = {
  calendar: "M8 2v4m8-4v4M3 10h18M5 4h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2Z",
  down: "m6 9 6 6 6-6",
  left: "m15 18-6-6 6-6",
  right: "m9 18 6-6-6-6",
  arrow: "M5 12h14m-6-6 6 6-6 6",
  stub: "M4 4h4M4 4v4M20 4h-4M20 4v4M4 20h4M4 20v-4M20 20h-4M20 20v-4",
  library: "m19 21-7-4-7 4V5a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2Z",
  person: "M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2M12 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8Z",
  phone: "M8 2h8a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2Zm4 16h.01",
  alert: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20Zm0-14v4m0 4h.01",
  history: "M3 12a9 9 0 1 0 3-6.7L3 8m0-5v5h5m4-1v5l4 2",
  loader: "M12 2v4m0 12v4M4.9 4.9l2.8 2.8m8.6 8.6 2.8 2.8M2 12h4m12 0h4M4.9 19.1l2.8-2.8m8.6-8.6 2.8-2.8",
  search: "M11 19a8 8 0 1 0 0-16 8 8 0 0 0 0 16Zm10 2-4.3-4.3",
  x: "M18 6 6 18M6 6l12 12",
  check: "M20 6 9 17l-5-5",
  copy: "M9 9h11v11H9zM5 15H4V4h11v1",
} as const;

export type HistoryIconName = keyof typeof PATHS;

export function HIcon({ name, size = 16, className }: { name: HistoryIconName; size?: number; className?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false" className={className}>
      <path d={PATHS[name]} />
    </svg>
  );
}

export const TONE_COLOURS: Record<Tone, string> = {
  ok: "var(--tk-ok)", warn: "var(--tk-warn)", bad: "var(--tk-err)", live: "var(--tk-accent)", mute: "var(--tk-muted)",
};

export const ToneDot = ({ tone }: { tone: Tone }) => <span className="h-d" style={{ background: TONE_COLOURS[tone] }} />;

export const Spinner = () => <span className="tk-spin" aria-hidden="true" />;

// The pill of a state: a spinner while live, else a dot of its tone.
export function Pill({ tone, children }: { tone: Tone; children: ReactNode }) {
  return (
    <span className={"h-pill " + tone}>
      {tone === "live" ? <Spinner /> : <ToneDot tone={tone} />}
      {children}
    </span>
  );
}

const share = (n: number, all: number): string => ((n / Math.max(all, 1)) * 100).toFixed(2) + "%";

export function StatusBar({ counts, live }: { counts: StatusCounts; live: boolean }) {
  const parts: [string, number][] = [["p-ok", counts.installed], ...(live ? [["p-live", counts.installing] as [string, number]] : []), ["p-skip", counts.skipped], ["p-bad", counts.failed]];
  return (
    <div className="h-prog" aria-hidden="true">
      {parts.map(([cls, n]) => (
        <span key={cls} className={cls} style={{ width: share(n, counts.all) }} />
      ))}
    </div>
  );
}

export function AppIconChip({ item, big, failed, dim }: { item: { bundleId: string; name: string; icon?: string | null }; big?: boolean; failed?: boolean; dim?: boolean }) {
  return (
    <span className={"h-ic" + (big ? " big" : "") + (dim ? " dim" : "")} title={item.name}>
      <AppIconGlyph card={{ id: item.bundleId, name: item.name }} src={historyIconUrl(item.bundleId, item.icon)} />
      {failed && <span className="x" />}
    </span>
  );
}

type GlyphKind = "home" | "notch" | "island";

export function glyphKind(label: string): GlyphKind {
  if (/iPhone (8|7|6|SE)/.test(label)) return "home";
  if (label.includes("16e")) return "notch";
  if (/iPhone (1[5-9]|2\d|Air)|14 Pro/.test(label)) return "island";
  return "notch";
}

export function PhoneGlyph({ label, height = 22, style }: { label: string; height?: number; style?: CSSProperties }) {
  const kind = glyphKind(label);
  const home = kind === "home";
  return (
    <svg className="h-glyph" viewBox="0 0 24 40" height={height} width={0.6 * height} aria-hidden="true" focusable="false" style={style}>
      <rect x={1.2} y={1.2} width={21.6} height={37.6} rx={home ? 4 : 5.4} fill="none" stroke="currentColor" strokeWidth={1.6} />
      {home ? (
        <rect x={3.6} y={6.5} width={16.8} height={26.5} rx={0.6} fill="var(--tk-accent-soft)" />
      ) : (
        <rect x={3} y={3} width={18} height={34} rx={3.6} fill="var(--tk-accent-soft)" />
      )}
      {kind === "island" && <rect x={9} y={3.4} width={6} height={2.2} rx={1.1} fill="currentColor" />}
      {kind === "notch" && <path d="M8 2.2h8v1.6a1.6 1.6 0 0 1-1.6 1.6H9.6A1.6 1.6 0 0 1 8 3.8z" fill="currentColor" />}
      {home && <circle cx={12} cy={36} r={1.9} fill="none" stroke="currentColor" strokeWidth={1.1} />}
    </svg>
  );
}

export function OriginIcon({ from }: { from: string | null | undefined }) {
  return <HIcon name={from === "stub" ? "stub" : from === "lib" ? "library" : "phone"} size={14} />;
}
