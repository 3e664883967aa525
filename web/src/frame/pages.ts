// The pages the frame can show and what it hands each of them. A page joins
// the frame by one line in registeredPages.ts.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export type PageId = "transfer" | "library" | "history";
export type CurrentPage = PageId | "settings";

// One application handed from the library or the catalog to the transfer page.
export interface LibraryApp {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  versionSource: "library";
  fromCatalog?: boolean;
  // The catalog's own key of an entry from the catalog: its letter icon keeps
  // the catalog's colour on the transfer page.
  catalogKey?: string;
}

export interface LibraryRequest {
  id: string;
  apps: LibraryApp[];
  icons: Record<string, string | null>;
}

export interface PageProps {
  // transfer page
  active: boolean;
  onWorkflowBusy: (busy: boolean) => void;
  libraryRequest: LibraryRequest | null;
  // library page
  onChooseApps: () => void;
  onInstall: (apps: LibraryApp[], icons: Record<string, string | null>) => void;
  // history page
  onTransfer: () => void;
}

export type PageComponent = ComponentType<PageProps> | LazyExoticComponent<ComponentType<PageProps>>;
export type PageRegistry = Partial<Record<PageId, PageComponent>>;

// A page whose module loads when the page is first shown:
//   library: lazyPage(() => import("../library"), (m) => m.LibraryScreen),
export function lazyPage<M>(load: () => Promise<M>, pick: (module: M) => ComponentType<PageProps>): PageComponent {
  return lazy(() => load().then((m) => ({ default: pick(m) })));
}
