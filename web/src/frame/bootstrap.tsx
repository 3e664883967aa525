// Start of the page script: finish a personal session an earlier run left
// behind, then mount the frame. While that clean-up fails nothing else of
// the application is reachable.
import { StrictMode, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { cleanupPersonalSession, isDesktop } from "../bridge";
import { AppleSessionProvider } from "../session/AppleSession";
import { AppRoot } from "./Frame";
import { FrameBoundary } from "./PageBoundary";

const roots = new WeakMap<Element, Root>();

function render(container: Element, node: ReactNode) {
  let root = roots.get(container);
  if (!root) {
    root = createRoot(container);
    roots.set(container, root);
  }
  root.render(<StrictMode>{node}</StrictMode>);
}

function FailureScreen({ onRetry }: { onRetry: () => void }) {
  return (
    <main className="content">
      <h1>Нужно завершить очистку</h1>
      <p>
        Не удалось удалить временные данные прошлого переноса.
        <br />
        Проверьте доступ к защищённому хранилищу и временным файлам, затем повторите.
      </p>
      <button type="button" className="primary" onClick={onRetry}>
        Повторить очистку
      </button>
    </main>
  );
}

export function bootstrapApp(container: Element | null = document.getElementById("root")): Promise<void> {
  if (!container) return Promise.resolve();
  // The document itself already shows the frame with the waiting line, so the
  // window paints before this script has loaded (its first paint comes about
  // a third of a second sooner than from an empty mount point: 0.63-0.73 s
  // against 1.01-1.04 s from the start, BM_FirstPaintAgainstMinimalPage);
  // a retry draws it here.
  if (!container.querySelector(":scope > .tk-app"))
    render(
      container,
      <main className="content">
        <p>Подготавливаем приложение…</p>
      </main>,
    );
  const done = isDesktop ? cleanupPersonalSession() : Promise.resolve();
  return done.then(
    () =>
      render(
        container,
        <AppleSessionProvider>
          <FrameBoundary>
            <AppRoot />
          </FrameBoundary>
        </AppleSessionProvider>,
      ),
    // The clean-up's own error text is not shown: the screen says what to do.
    () => render(container, <FailureScreen onRetry={() => void bootstrapApp(container)} />),
  );
}
