// The colour theme: the user's choice kept in local storage, the system's
// preference followed while the choice is "system".
import { useEffect, useState } from "react";

export type ThemeChoice = "light" | "dark" | "system";
export const THEME_KEY = "tamrisk-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export function readThemeChoice(): ThemeChoice {
  try {
    const raw = window.localStorage.getItem(THEME_KEY);
    if (raw === null) return "system";
    const value: unknown = JSON.parse(raw);
    // Anything but the three known choices follows the system.
    return value === "light" || value === "dark" || value === "system" ? value : "system";
  } catch {
    return "system";
  }
}

function darkQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

export function useTheme() {
  const [choice, setChoice] = useState<ThemeChoice>(readThemeChoice);
  const [systemDark, setSystemDark] = useState(() => darkQuery()?.matches ?? false);

  useEffect(() => {
    const q = darkQuery();
    if (!q) return;
    const onChange = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    setSystemDark(q.matches);
    q.addEventListener("change", onChange);
    return () => q.removeEventListener("change", onChange);
  }, []);

  const dark = choice === "dark" || (choice === "system" && systemDark);

  useEffect(() => {
    try {
      window.localStorage.setItem(THEME_KEY, JSON.stringify(choice));
    } catch {
      // Storage may be unavailable; the theme still applies for this run.
    }
    document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
  }, [choice, dark]);

  return { choice, setChoice, dark };
}
