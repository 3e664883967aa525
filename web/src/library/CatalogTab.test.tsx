import { bridge } from "./desktopBridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CatalogApp, CatalogDocument } from "../bridge/library";
import { iconHue } from "../transfer/grid";
import { CatalogTab } from "./CatalogTab";
import { LibraryScreen } from "./LibraryScreen";
import { catalogMatchKeys } from "./lists";
import { LibrarySessionContext, type LibrarySession } from "./session";
import { libApp, snap } from "./fixtures";

const entry = (key: string, extra: Partial<CatalogApp> = {}): CatalogApp => ({
  key, name: "Прил " + key, tag: null, version: "2.0", group: null, keywords: "", iconSha256: null, match: null, ...extra,
});

function doc(apps: CatalogApp[], extra: Partial<CatalogDocument> = {}): CatalogDocument {
  return { available: true, stale: false, groups: [], apps, ...extra };
}

function signedIn(extra: Partial<LibrarySession> = {}): LibrarySession {
  return {
    account: { available: true, email: "me@mail.ru", dsid: "42", emailHash: null },
    busy: false, transferOpen: false, authenticating: false, keepDownloads: false, requestLogin: vi.fn(), ...extra,
  };
}

function renderTab(session: LibrarySession | null, props: Partial<Parameters<typeof CatalogTab>[0]> = {}) {
  const all = { tabs: null, owned: [], onCount: vi.fn(), onInstall: vi.fn(), ...props };
  const view = render(
    <LibrarySessionContext.Provider value={session}>
      <CatalogTab {...all} />
    </LibrarySessionContext.Provider>,
  );
  return { ...all, view };
}

// Answers that the test releases itself.
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

let listed: CatalogDocument;
beforeEach(() => {
  bridge.reset();
  listed = doc([entry("a"), entry("b"), entry("c")]);
  bridge.on("catalog_cached", () => null);
  bridge.on("catalog_list", () => listed);
  bridge.on("catalog_check_cancel", () => null);
});
afterEach(cleanup);

const cardOf = (name: string) => screen.getByRole("button", { name }).closest(".tk-card") as HTMLElement;

describe("catalog listing", () => {
  it("lists the catalog, marks library entries and reports the count", async () => {
    const [match] = await catalogMatchKeys(["com.ex.bank"]);
    listed = doc([entry("a", { name: "Банк", match }), entry("b", { name: "Такси" })]);
    const { onCount } = renderTab(null, { owned: ["com.ex.bank"] });
    await screen.findByRole("button", { name: "Банк" });
    expect(onCount).toHaveBeenLastCalledWith(2);
    await waitFor(() => expect(within(cardOf("Банк")).getByRole("img", { name: "Уже в вашей библиотеке" })).toBeTruthy());
    expect(within(cardOf("Такси")).queryByRole("img", { name: "Уже в вашей библиотеке" })).toBeNull();
    expect(screen.getByText("приложения нет в App Store")).toBeTruthy();
  });

  it("shows the kept catalog as stale when the server stops answering", async () => {
    const list = deferred<CatalogDocument>();
    bridge.on("catalog_cached", () => doc([entry("a")], { stale: true }));
    bridge.on("catalog_list", () => list.promise.then(() => Promise.reject({ code: "network", message: "Нет связи с сервером." })));
    renderTab(null);
    await screen.findByRole("button", { name: "Прил a" });
    expect(screen.queryByText("Сервер сейчас недоступен — показан сохранённый каталог.")).toBeNull();
    await act(async () => list.resolve(listed));
    await screen.findByText("Сервер сейчас недоступен — показан сохранённый каталог.");
  });

  it("without any document shows the failure and tries again", async () => {
    let fail = true;
    bridge.on("catalog_list", () => (fail ? Promise.reject({ code: "network", message: "Нет связи с сервером." }) : listed));
    renderTab(null);
    await screen.findByText("Не удалось загрузить каталог");
    expect(screen.getByText("Нет связи с сервером.")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    await screen.findByRole("button", { name: "Прил a" });
  });

  it("an unavailable server shows the offline state", async () => {
    bridge.on("catalog_list", () => ({ ...listed, available: false }));
    renderTab(null);
    await screen.findByText("Каталог появится после подключения к серверу");
  });

  it("asks for icons 24 at a time, in the document's order", async () => {
    const shas = Array.from({ length: 30 }, (_, i) => i.toString(16).padStart(64, "0"));
    listed = doc(shas.map((sha, i) => entry("k" + i, { iconSha256: sha })));
    bridge.on("catalog_icon_data", (a) => (a.shas as string[]).map((s) => (s === shas[0] ? "data:image/png;base64,QQ==" : null)));
    renderTab(null);
    await waitFor(() => expect(bridge.callsOf("catalog_icon_data")).toHaveLength(2));
    expect(bridge.callsOf("catalog_icon_data").map((c) => c.shas)).toEqual([shas.slice(0, 24), shas.slice(24)]);
    await waitFor(() => expect(cardOf("Прил k0").querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,QQ=="));
  });
});

describe("catalog check", () => {
  it("live events select available entries, drop unavailable ones, and a cancel ends silently", async () => {
    const run = deferred<{ stop: [string, string] | null }>();
    bridge.on("catalog_check", () => run.promise);
    renderTab(signedIn());
    await screen.findByRole("button", { name: "Прил a" });
    fireEvent.click(screen.getByRole("button", { name: "Прил b" }));
    fireEvent.click(screen.getByRole("button", { name: "Проверить доступность" }));
    expect(bridge.callsOf("catalog_check")).toEqual([{ keys: ["a", "b", "c"] }]);
    await screen.findByText(/Проверено 0 из 3/);

    act(() => bridge.emit("catalog-check", { key: "a", status: "available" }));
    act(() => bridge.emit("catalog-check", { key: "b", status: "unavailable" }));
    expect(screen.getByText(/Проверено 2 из 3/)).toBeTruthy();
    expect(cardOf("Прил a").className).toContain("sel");
    expect((screen.getByRole("button", { name: "Прил b" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(cardOf("Прил b")).getByText("Недоступно")).toBeTruthy();
    // Installing waits for the check.
    expect((screen.getByRole("button", { name: /^Установить/ }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Остановить" }));
    expect(bridge.callsOf("catalog_check_cancel")).toHaveLength(1);
    await act(async () => run.resolve({ stop: ["cancelled", "Проверка остановлена."] }));
    expect(document.querySelector(".tk-catnote")).toBeNull();
    // Only the unchecked entry is left to check.
    expect(screen.getByRole("button", { name: "Проверить оставшиеся 1" })).toBeTruthy();
  });

  it("a stop for the sign-in shows its text and asks for the sign-in", async () => {
    bridge.on("catalog_check", () => ({ stop: ["apple_login", "Войдите в Apple ID, чтобы проверить доступность."] }));
    const session = signedIn();
    renderTab(session);
    fireEvent.click(await screen.findByRole("button", { name: "Проверить доступность: Прил c" }));
    await waitFor(() => expect(document.querySelector(".tk-catnote")?.textContent).toBe("Войдите в Apple ID, чтобы проверить доступность."));
    expect(bridge.callsOf("catalog_check")).toEqual([{ keys: ["c"] }]);
    expect(session.requestLogin).toHaveBeenCalledTimes(1);
  });

  it("a check asked for while signed out opens the sign-in and goes on after it; a cancelled sign-in drops it", async () => {
    bridge.on("catalog_check", () => ({ stop: null }));
    const out: LibrarySession = { ...signedIn(), account: null };
    const { view } = renderTab(out);
    const show = (session: LibrarySession) =>
      view.rerender(<LibrarySessionContext.Provider value={session}><CatalogTab tabs={null} owned={[]} onCount={vi.fn()} onInstall={vi.fn()} /></LibrarySessionContext.Provider>);
    fireEvent.click(await screen.findByRole("button", { name: "Проверить доступность: Прил b" }));
    expect(out.requestLogin).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("catalog_check")).toHaveLength(0);
    show({ ...out, authenticating: true });
    show(signedIn());
    await waitFor(() => expect(bridge.callsOf("catalog_check")).toEqual([{ keys: ["b"] }]));

    // signed out again: the sign-in is cancelled, and a later one checks nothing by itself
    show(out);
    fireEvent.click(screen.getByRole("button", { name: "Проверить доступность" }));
    show({ ...out, authenticating: true });
    show(out);
    show(signedIn());
    await act(async () => undefined);
    expect(bridge.callsOf("catalog_check")).toHaveLength(1);
  });

  it("an unanswered check keeps its verdict in words above «Проверить снова»", async () => {
    const run = deferred<{ stop: [string, string] | null }>();
    bridge.on("catalog_check", () => run.promise);
    renderTab(signedIn());
    fireEvent.click(await screen.findByRole("button", { name: "Проверить доступность: Прил c" }));
    act(() => bridge.emit("catalog-check", { key: "c", status: "unknown" }));
    await act(async () => run.resolve({ stop: null }));
    const card = cardOf("Прил c");
    const verdict = within(card).getByText("Не проверено").closest(".tk-st") as HTMLElement;
    expect(verdict.style.visibility).not.toBe("hidden");
    expect(within(card).getByRole("button", { name: "Проверить доступность: Прил c" }).textContent).toBe("Проверить снова");
    // a card never checked shows only its button
    expect((within(cardOf("Прил a")).getByText("Нет в App Store").closest(".tk-st") as HTMLElement).style.visibility).toBe("hidden");
  });

  it("is locked while a transfer is open", async () => {
    renderTab(signedIn({ transferOpen: true }));
    const button = (await screen.findByRole("button", { name: "Проверить доступность" })) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Дождитесь окончания переноса или входа");
  });

  it("a gone entry stays gone until a later listing holds its key again", async () => {
    bridge.on("catalog_check", () => new Promise(() => {}));
    const session = signedIn();
    const first = renderTab(session);
    fireEvent.click(await screen.findByRole("button", { name: "Проверить доступность" }));
    act(() => bridge.emit("catalog-check", { key: "c", status: "gone" }));
    act(() => bridge.emit("catalog-check", { key: "b", status: "gone" }));
    expect(within(cardOf("Прил c")).getByText("Снято с публикации")).toBeTruthy();
    first.view.unmount();

    // The server lists c again but not b.
    const relisted = deferred<CatalogDocument>();
    bridge.on("catalog_cached", () => doc([entry("a"), entry("b"), entry("c")]));
    bridge.on("catalog_list", () => relisted.promise);
    renderTab(session);
    await screen.findByRole("button", { name: "Прил b" });
    expect(within(cardOf("Прил c")).getByText("Снято с публикации")).toBeTruthy();
    await act(async () => relisted.resolve(doc([entry("a"), entry("c")])));
    expect(within(cardOf("Прил c")).queryByText("Снято с публикации")).toBeNull();
    expect(screen.queryByRole("button", { name: "Прил b" })).toBeNull();
  });

  it("leaving the tab during a check stops it; coming back with the same Apple ID keeps the verdicts", async () => {
    bridge.on("catalog_check", () => new Promise(() => {}));
    const session = signedIn();
    const first = renderTab(session);
    fireEvent.click(await screen.findByRole("button", { name: "Проверить доступность" }));
    act(() => bridge.emit("catalog-check", { key: "a", status: "available" }));
    first.view.unmount();
    expect(bridge.callsOf("catalog_check_cancel")).toHaveLength(1);
    renderTab(session);
    await screen.findByRole("button", { name: "Прил a" });
    expect(within(cardOf("Прил a")).getByText("Доступно")).toBeTruthy();
  });
});

describe("taking entries into a transfer", () => {
  it("hands over the entries the server still resolves, with their icons", async () => {
    listed = doc([entry("a", { iconSha256: "f".repeat(64) }), entry("b"), entry("c")]);
    bridge.on("catalog_icon_data", () => ["data:image/png;base64,QQ=="]);
    bridge.on("catalog_take", () => [
      { key: "c", bundleId: "com.ex.c", appStoreId: "3" },
      { key: "a", bundleId: "com.ex.a", appStoreId: "1" },
    ]);
    const { onInstall } = renderTab(signedIn());
    await screen.findByRole("button", { name: "Прил a" });
    await waitFor(() => expect(cardOf("Прил a").querySelector("img")).toBeTruthy());
    // a letter icon takes its colour from the entry's key, which goes over with it
    expect((cardOf("Прил c").querySelector(".tk-ic") as HTMLElement).style.getPropertyValue("--h")).toBe(String(iconHue("c")));
    for (const n of ["a", "b", "c"]) fireEvent.click(screen.getByRole("button", { name: "Прил " + n }));
    expect(screen.getByText(/Поставим, если приложение есть в покупках/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Установить/ }));
    await waitFor(() => expect(onInstall).toHaveBeenCalled());
    expect(bridge.callsOf("catalog_take")).toEqual([{ keys: ["a", "b", "c"] }]);
    expect(onInstall).toHaveBeenCalledWith(
      [
        { bundleId: "com.ex.c", appStoreId: "3", name: "Прил c", version: "2.0", fromCatalog: true, versionSource: "library", catalogKey: "c" },
        { bundleId: "com.ex.a", appStoreId: "1", name: "Прил a", version: "2.0", fromCatalog: true, versionSource: "library", catalogKey: "a" },
      ],
      { "com.ex.c": null, "com.ex.a": "data:image/png;base64,QQ==" },
    );
  });

  it("says so when none of the chosen entries is published any more", async () => {
    bridge.on("catalog_take", () => []);
    const { onInstall } = renderTab(signedIn());
    fireEvent.click(await screen.findByRole("button", { name: "Прил a" }));
    fireEvent.click(screen.getByRole("button", { name: /^Установить/ }));
    await waitFor(() => expect(document.querySelector(".tk-catnote")?.textContent).toBe("Эти приложения сняты с публикации. Обновите каталог."));
    expect(onInstall).not.toHaveBeenCalled();
  });
});

describe("the library page's catalog tab", () => {
  it("switching to the catalog shows its count on the tab and hands over through the page", async () => {
    bridge.on("library_read", () => snap([libApp("com.ex.lib", { name: "Своё" })]));
    bridge.on("list_install_packages", () => []);
    bridge.on("store_availability", () => []);
    bridge.on("catalog_take", () => [{ key: "b", bundleId: "com.ex.b", appStoreId: "2" }]);
    const onInstall = vi.fn();
    render(<LibraryScreen onInstall={onInstall} />);
    await screen.findByRole("button", { name: "Своё" });
    fireEvent.click(screen.getByRole("tab", { name: /Каталог/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Прил b" }));
    expect(screen.getByRole("tab", { name: /Каталог/ }).textContent).toContain("3");
    fireEvent.click(screen.getByRole("button", { name: /^Установить/ }));
    await waitFor(() => expect(onInstall).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole("tab", { name: /Мои приложения/ }));
    await screen.findByRole("button", { name: "Своё" });
  });
});
