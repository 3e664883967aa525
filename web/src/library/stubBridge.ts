// A scripted stand-in for the shell's bridge in the library tests: each command
// answers through a handler the test sets; events are delivered by `emit`.
type Handler = (args: Record<string, unknown>) => unknown;

export interface StubBridge {
  handlers: Map<string, Handler>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  reset(): void;
}

export function installStubBridge(): StubBridge {
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
  let next = 0;
  const stub: StubBridge = {
    handlers: new Map(),
    calls: [],
    on(cmd, handler) {
      stub.handlers.set(cmd, handler);
    },
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    },
    callsOf(cmd) {
      return stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    reset() {
      stub.handlers.clear();
      stub.calls.length = 0;
      listeners.clear();
    },
  };
  window.__TAMRISK__ = {
    invoke: async (cmd, args) => {
      stub.calls.push({ cmd, args });
      const h = stub.handlers.get(cmd);
      if (!h) throw `Команда ${cmd} не найдена`;
      return h(args);
    },
    listen: async (event, handler) => {
      const id = ++next;
      listeners.set(id, { event, handler: handler as (e: unknown) => void });
      return id;
    },
    unlisten: async (_event, id) => {
      listeners.delete(id);
    },
  };
  window.__TAMRISK_DESKTOP__ = true;
  return stub;
}
