// The page's only way to the native side: commands, events and the URLs of the
// window shell's custom schemes. The shell injects its bridge object and its
// flag before any page script runs; in an ordinary browser both are missing.

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: NativeEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<unknown>;
}

declare global {
  interface Window {
    __TAMRISK__?: ShellBridge;
    __TAMRISK_DESKTOP__?: boolean;
  }
}

function bridge(): ShellBridge {
  const b = typeof window === "undefined" ? undefined : window.__TAMRISK__;
  if (!b) throw new Error("native bridge is not available");
  return b;
}

export const isDesktop: boolean = typeof window !== "undefined" && window.__TAMRISK_DESKTOP__ === true;

export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    bridge().invoke(name, args).then((v) => resolve(v as T), reject);
  });
}

export type Unlisten = () => Promise<void>;

export async function listenEvent<T = unknown>(name: string, handler: (event: NativeEvent<T>) => void): Promise<Unlisten> {
  const b = bridge();
  const id = await b.listen(name, handler as (e: NativeEvent) => void);
  return async () => {
    await b.unlisten(name, id);
  };
}

export function customSchemeUrl(path: string, scheme = "asset"): string {
  return `${scheme}://localhost/${encodeURIComponent(path)}`;
}

const GENERIC_FAILURE = "Не удалось выполнить операцию. Проверьте подключение и попробуйте снова.";

// Only the native side's own failure object {code, message} carries a text for
// the user; an Error (the bridge refusing, a script fault) speaks English.
export function errorText(error: unknown): string {
  if (error === null || typeof error !== "object" || error instanceof Error) return GENERIC_FAILURE;
  const { code, message } = error as { code?: unknown; message?: unknown };
  return typeof code === "string" && typeof message === "string" ? message : GENERIC_FAILURE;
}
