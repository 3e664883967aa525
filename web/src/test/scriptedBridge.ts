// A scripted stand-in for the window shell's bridge. Commands with a handler
// answer through it; every other command waits until the test answers it, so
// a test decides when (and in which order) native answers arrive.
import type { NativeEvent } from "../bridge";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export type Handler = (args: Record<string, unknown>) => unknown;

export function installScriptedBridge() {
  const handlers = new Map<string, Handler>();
  const pending: PendingCall[] = [];
  const log: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<number, { event: string; handler: (e: NativeEvent) => void }>();
  let nextId = 0;

  window.__TAMRISK__ = {
    invoke(cmd, args) {
      log.push({ cmd, args });
      const h = handlers.get(cmd);
      if (h) return Promise.resolve().then(() => h(args));
      return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
    },
    async listen(event, handler) {
      const id = ++nextId;
      listeners.set(id, { event, handler });
      return id;
    },
    async unlisten(_event, id) {
      listeners.delete(id);
    },
  };
  window.__TAMRISK_DESKTOP__ = true;

  return {
    log,
    // Answer a command from now on with a handler (a thrown value fails it).
    on(cmd: string, handler: Handler) {
      handlers.set(cmd, handler);
    },
    off(cmd: string) {
      handlers.delete(cmd);
    },
    pending(cmd?: string) {
      return pending.filter((c) => cmd === undefined || c.cmd === cmd);
    },
    // The oldest waiting call of a command, taken off the queue.
    take(cmd: string): PendingCall {
      const i = pending.findIndex((c) => c.cmd === cmd);
      if (i < 0) throw new Error(`no pending ${cmd}; waiting: ${pending.map((c) => c.cmd).join(", ")}`);
      return pending.splice(i, 1)[0];
    },
    calls(cmd: string) {
      return log.filter((c) => c.cmd === cmd);
    },
    emit(event: string, payload: unknown) {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    },
    listening(event: string) {
      return [...listeners.values()].some((l) => l.event === event);
    },
  };
}

export type ScriptedBridge = ReturnType<typeof installScriptedBridge>;
