// Line icons of the frame, the settings page and the account widget.
import type { ReactNode } from "react";

function Svg({ size = 18, children }: { size?: number; children: ReactNode }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

type P = { size?: number };

export const GridIcon = ({ size }: P) => (
  <Svg size={size}><rect x="3" y="3" width="7" height="7" rx="1.5" /><rect x="14" y="3" width="7" height="7" rx="1.5" /><rect x="3" y="14" width="7" height="7" rx="1.5" /><rect x="14" y="14" width="7" height="7" rx="1.5" /></Svg>
);
export const BookmarkIcon = ({ size }: P) => (
  <Svg size={size}><path d="M6 3h12v18l-6-4-6 4z" /></Svg>
);
export const ClockIcon = ({ size }: P) => (
  <Svg size={size}><circle cx="12" cy="12" r="9" /><path d="M12 7v5l3 2" /></Svg>
);
export const GearIcon = ({ size }: P) => (
  <Svg size={size}><circle cx="12" cy="12" r="3" /><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" /></Svg>
);
export const SunIcon = ({ size }: P) => (
  <Svg size={size}><circle cx="12" cy="12" r="4" /><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" /></Svg>
);
export const MoonIcon = ({ size }: P) => (
  <Svg size={size}><path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" /></Svg>
);
export const LaptopIcon = ({ size }: P) => (
  <Svg size={size}><rect x="4" y="4" width="16" height="11" rx="2" /><path d="M2 19h20" /></Svg>
);
export const InfoIcon = ({ size }: P) => (
  <Svg size={size}><circle cx="12" cy="12" r="9" /><path d="M12 11v5M12 8h.01" /></Svg>
);
export const ShieldIcon = ({ size }: P) => (
  <Svg size={size}><path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z" /></Svg>
);
export const CheckIcon = ({ size }: P) => (
  <Svg size={size}><path d="M5 12l5 5 9-10" /></Svg>
);
export const PlusIcon = ({ size }: P) => (
  <Svg size={size}><path d="M12 5v14M5 12h14" /></Svg>
);
export const CaretsIcon = ({ size }: P) => (
  <Svg size={size}><path d="M8 9l4-4 4 4M8 15l4 4 4-4" /></Svg>
);
export const ExitIcon = ({ size }: P) => (
  <Svg size={size}><path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3M10 17l-5-5 5-5M5 12h11" /></Svg>
);
export const SpinnerIcon = ({ size }: P) => (
  <svg className="spinning" width={size ?? 18} height={size ?? 18} viewBox="0 0 24 24" fill="none" stroke="currentColor"
    strokeWidth="2.4" strokeLinecap="round" aria-hidden="true" focusable="false">
    <path d="M12 3a9 9 0 1 1-9 9" />
  </svg>
);
export const ArrowUpIcon = ({ size }: P) => (
  <Svg size={size}><path d="M12 19V5M5 12l7-7 7 7" /></Svg>
);
export const LockIcon = ({ size }: P) => (
  <Svg size={size}><rect x="5" y="11" width="14" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 8 0v4" /></Svg>
);
export const EyeIcon = ({ size, off }: P & { off?: boolean }) => (
  <Svg size={size}><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" /><circle cx="12" cy="12" r="3" />{off ? <path d="M3 3l18 18" /> : null}</Svg>
);
