// The application frame: the sidebar (account, navigation, update banner,
// brand line with the settings and theme buttons) and the main column with
// the current page. The transfer page stays mounted for the window's life.
import { Suspense, useCallback, useEffect, useState, type ReactNode } from "react";
import { isDesktop, ToastHost } from "../bridge";
import { AccountBlock } from "../session/AccountBlock";
import { UpdateAutoNote, UpdateBanner } from "../update/UpdateBanner";
import { APP_VERSION } from "../version";
import { BookmarkIcon, ClockIcon, GearIcon, GridIcon, MoonIcon, ShieldIcon, SunIcon } from "./icons";
import { PageBoundary, SideBoundary } from "./PageBoundary";
import type { CurrentPage, LibraryApp, LibraryRequest, PageId, PageProps } from "./pages";
import { registeredPages } from "./registeredPages";
import { SettingsPage } from "./Settings";
import { useTheme } from "./theme";

const NAV: { id: PageId; label: string; icon: ReactNode }[] = [
  { id: "transfer", label: "Перенос", icon: <GridIcon /> },
  { id: "library", label: "Библиотека", icon: <BookmarkIcon /> },
  { id: "history", label: "История", icon: <ClockIcon /> },
];

function newId(): string {
  return typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

function Page({ id, props }: { id: PageId; props: PageProps }) {
  const Component = registeredPages[id];
  if (!Component) return <div className="content" />;
  return (
    <PageBoundary page={id}>
      <Suspense fallback={<div className="content" />}>
        <Component {...props} />
      </Suspense>
    </PageBoundary>
  );
}

export function AppRoot() {
  const [page, setPage] = useState<CurrentPage>("transfer");
  const [workflowBusy, setWorkflowBusy] = useState(false);
  const [libraryRequest, setLibraryRequest] = useState<LibraryRequest | null>(null);
  const theme = useTheme();

  useEffect(() => {
    document.documentElement.setAttribute("data-desktop", isDesktop ? "true" : "false");
  }, []);

  const toTransfer = useCallback(() => setPage("transfer"), []);
  const onInstall = useCallback((apps: LibraryApp[], icons: Record<string, string | null>) => {
    setLibraryRequest({ id: newId(), apps, icons });
    setPage("transfer");
  }, []);

  const pageProps: PageProps = {
    active: page === "transfer",
    onWorkflowBusy: setWorkflowBusy,
    libraryRequest,
    onChooseApps: toTransfer,
    onInstall,
    onTransfer: toTransfer,
  };

  return (
    <div className="shell tk-app">
      <aside className="tk-side">
        <div className="tk-acc">
          {/* The account block also hosts the sign-in dialog: a fault in it
              leaves the navigation and the pages working. */}
          <SideBoundary part="sidebar-account">
            <AccountBlock />
          </SideBoundary>
        </div>
        <nav className="tk-nav" aria-label="Основная навигация">
          {NAV.map((item) => (
            <button
              key={item.id}
              type="button"
              className={page === item.id ? "on" : undefined}
              aria-current={page === item.id ? "page" : undefined}
              disabled={item.id === "library" && workflowBusy}
              onClick={() => setPage(item.id)}
            >
              {item.icon}
              {item.label}
            </button>
          ))}
        </nav>
        <SideBoundary part="sidebar-update">
          <UpdateBanner busy={workflowBusy} />
        </SideBoundary>
        <div className="tk-side-foot">
          <span>Zembra {APP_VERSION}</span>
          <div className="tk-foot-acts">
            <button
              type="button"
              className={page === "settings" ? "tk-iconbtn on" : "tk-iconbtn"}
              title="Настройки"
              aria-label="Настройки"
              onClick={() => setPage("settings")}
            >
              <GearIcon />
            </button>
            <button
              type="button"
              className="tk-iconbtn"
              title={theme.dark ? "Светлая тема" : "Тёмная тема"}
              aria-label={theme.dark ? "Включить светлую тему" : "Включить тёмную тему"}
              onClick={() => theme.setChoice(theme.dark ? "light" : "dark")}
            >
              {theme.dark ? <SunIcon /> : <MoonIcon />}
            </button>
          </div>
        </div>
      </aside>
      <main>
        <div style={{ display: page === "transfer" ? "contents" : "none" }}>
          <Page id="transfer" props={pageProps} />
        </div>
        {page === "library" ? <Page id="library" props={pageProps} /> : null}
        {page === "history" ? <Page id="history" props={pageProps} /> : null}
        {page === "settings" ? (
          <PageBoundary page="settings">
            <SettingsPage choice={theme.choice} onChoose={theme.setChoice} extra={<UpdateAutoNote />} />
          </PageBoundary>
        ) : null}
        <footer className="app-footnote">
          <ShieldIcon size={13} />
          Чтение по USB · скачивание через ваш Apple ID
        </footer>
      </main>
      <ToastHost />
    </div>
  );
}
