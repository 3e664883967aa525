// A page that fails while drawing shows a message in its place instead of
// taking the whole window with it; the rest of the frame keeps working, and
// the page can be drawn afresh. The error goes to the console, which the
// window writes to the program's standard error, and to the native side's
// channel for the page's diagnostics.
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

export function reportPageError(page: string, error: unknown, componentStack: string | null | undefined): void {
  const entry = {
    kind: "page_error",
    page,
    message: clip(describe(error), MESSAGE_LIMIT),
    stack: clip(componentStack ?? "", STACK_LIMIT),
  };
  console.error(`Page ${page} failed to draw:`, error);
  if (isDesktop) void invokeCommand("test_log_write", { entries: [entry] }).catch(() => undefined);
}

interface Props {
  page: string;
  children: ReactNode;
}

interface State {
  failed: boolean;
  // Each way back draws the page as new.
  round: number;
}

export class PageBoundary extends Component<Props, State> {
  state: State = { failed: false, round: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    reportPageError(this.props.page, error, info.componentStack);
  }

  private back = () => this.setState((s) => ({ failed: false, round: s.round + 1 }));

  render() {
    if (!this.state.failed) return <Fragment key={this.state.round}>{this.props.children}</Fragment>;
    return (
      <div className="content">
        <div className="tk-pagefail" role="alert">
          <h2>Страница не отобразилась</h2>
          <p>
            Во время показа страницы произошла ошибка программы. Сохранённые данные не затронуты.
            <br />
            Откройте страницу заново; если ошибка повторится, перезапустите программу.
          </p>
          <button type="button" className="primary" onClick={this.back}>
            Открыть страницу заново
          </button>
        </div>
      </div>
    );
  }
}
