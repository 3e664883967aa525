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

// A failure shows its own message whenever it has one: the native side's
// {code, message} and the page's own errors alike.
export function errorText(error: unknown): string {
  if (error === null || typeof error !== "object") return GENERIC_FAILURE;
  const { message } = error as { message?: unknown };
  return typeof message === "string" ? message : GENERIC_FAILURE;
}
