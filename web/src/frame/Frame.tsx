// The empty application frame: sidebar and main column. The pages, the
// navigation and the account slot are mounted into it as they are built.
import { ToastHost } from "../bridge";
import { APP_VERSION } from "../version";
import { LibraryPage } from "../library";

export function Frame() {
  return (
    <div className="shell tk-app">
      <aside className="tk-side">
        <div className="tk-side-foot">
          <span>Zembra {APP_VERSION}</span>
        </div>
      </aside>
      <main>
        <LibraryPage />
      </main>
      <ToastHost />
    </div>
  );
}
