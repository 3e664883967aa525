// A part of the window that fails while drawing shows a message in its place
// instead of taking the whole window with it; the rest of the window keeps
// working, and the part can be drawn afresh. The error goes to the console,
// which the window writes to the program's standard error, and to the native
// side's channel for the page's diagnostics.
import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";
import { invokeCommand, isDesktop } from "../bridge";

// Enough of a message and of the component path to find the fault; the
// native side bounds what it takes, the page sends no more than this.
const MESSAGE_LIMIT = 2000;
const STACK_LIMIT = 4000;

const clip = (text: string, limit: number) => (text.length > limit ? text.slice(0, limit) + "…" : text);

function describe(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  try {
    return typeof error === "string" ? error : JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// `page` names the part that failed: a page ("history") or a part of the
// frame ("sidebar-account", `what` being "Window part" then).
export function reportPageError(page: string, error: unknown, componentStack: string | null | undefined, what = "Page"): void {
  const entry = {
    kind: "page_error",
    page,
    message: clip(describe(error), MESSAGE_LIMIT),
    stack: clip(componentStack ?? "", STACK_LIMIT),
  };
  console.error(`${what} ${page} failed to draw:`, error);
  if (isDesktop) void invokeCommand("test_log_write", { entries: [entry] }).catch(() => undefined);
}

interface Props {
  page: string;
  what?: string;
  children: ReactNode;
  // What stands in the part's place; `redraw` draws the part as new.
  fallback: (redraw: () => void) => ReactNode;
}

interface State {
  failed: boolean;
  // Each way back draws the part as new.
  round: number;
}

export class DrawBoundary extends Component<Props, State> {
  state: State = { failed: false, round: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    reportPageError(this.props.page, error, info.componentStack, this.props.what);
  }

  private redraw = () => this.setState((s) => ({ failed: false, round: s.round + 1 }));

  render() {
    if (!this.state.failed) return <Fragment key={this.state.round}>{this.props.children}</Fragment>;
    return this.props.fallback(this.redraw);
  }
}

// The notice that stands in for a whole page or the whole frame.
function failureNotice(title: string, happened: string, advice: string, action: string) {
  return (redraw: () => void) => (
    <div className="tk-pagefail" role="alert">
      <h2>{title}</h2>
      <p>
        {happened} Сохранённые данные не затронуты.
        <br />
        {advice}
      </p>
      <button type="button" className="primary" onClick={redraw}>
        {action}
      </button>
    </div>
  );
}

const pageNotice = failureNotice(
  "Страница не отобразилась",
  "Во время показа страницы произошла ошибка программы.",
  "Откройте страницу заново; если ошибка повторится, перезапустите программу.",
  "Открыть страницу заново",
);
const frameNotice = failureNotice(
  "Окно не отобразилось",
  "Во время показа окна произошла ошибка программы.",
  "Покажите окно заново; если ошибка повторится, перезапустите программу.",
  "Показать окно заново",
);

export function PageBoundary({ page, children }: { page: string; children: ReactNode }) {
  return (
    <DrawBoundary page={page} fallback={(redraw) => <div className="content">{pageNotice(redraw)}</div>}>
      {children}
    </DrawBoundary>
  );
}

// A part of the sidebar: a short note in its place with a way to draw it again.
export function SideBoundary({ part, children }: { part: string; children: ReactNode }) {
  return (
    <DrawBoundary
      page={part}
      what="Window part"
      fallback={(redraw) => (
        <div className="tk-partfail" role="alert">
          <p>Эта часть окна не отобразилась из-за ошибки программы.</p>
          <button type="button" className="tk-lnk" onClick={redraw}>
            Показать снова
          </button>
        </div>
      )}
    >
      {children}
    </DrawBoundary>
  );
}

// The whole frame, the last stand: the window never stays empty.
export function FrameBoundary({ children }: { children: ReactNode }) {
  return (
    <DrawBoundary
      page="frame"
      what="Window part"
      fallback={(redraw) => <main className="content">{frameNotice(redraw)}</main>}
    >
      {children}
    </DrawBoundary>
  );
}
