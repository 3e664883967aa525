// The library page in the real window against the native library and saved
// packages: files per Apple ID, filters, a new group, a move and a deletion,
// the group menu by keyboard, with screenshots of the page and its catalog
// tab, light and dark, wide and narrow.
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

// The page is expected to show sizes in these binary units: 300 * kMiB is 314,572,800 bytes and
// reads 300 МБ, where decimal megabytes would give 315.
constexpr std::uint64_t kMiB = 1048576;

// Finders and input helpers the page scripts below share.
constexpr const char* kHelpers = R"(
  const all = (sel) => [...document.querySelectorAll(sel)];
  const named = (sel, text) => all(sel).find((e) => (e.getAttribute('aria-label') || e.textContent).trim().includes(text));
  const press = (sel, text) => { const e = named(sel, text); if (!e) return false; e.click(); return true; };
  const type = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const card = (name) => all('.tk-libcard').find((c) => c.querySelector('.tk-nm')?.textContent === name);
)";

// WebDriver's names of the keys the group menu answers.
const std::string kTab = "\xEE\x80\x84", kEnter = "\xEE\x80\x87", kEscape = "\xEE\x80\x8C";

// Three applications cover the cases the tests tell apart: Mail has two accounts and a file of one
// of them, Maps has a group and a file but no accounts listed, and Notes has neither file nor
// group. The tests rely on this order in the saved library, reading Mail, Maps and Notes as apps
// 0, 1 and 2.
class LibraryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    // launch passes home_ / "data" as the data home, and the program's own folder lies below it.
    // Everything here must be in place before the program starts.
    const fs::path data = home_ / "data" / "app.tamrisk.desktop";
    // Maps lists no accounts, so only its saved package can link it to an Apple ID. Notes has an
    // empty version and a null store id, which covers an entry with little known about it.
    write_file(data / "Library" / "library.json", R"({
  "schemaVersion": 1,
  "groups": [{"id": "group-1", "name": "Работа"}],
  "apps": [
    {"bundleId": "com.example.mail", "name": "Почта", "version": "5.1", "appStoreId": "1001", "icon": null,
     "accounts": ["me@mail.ru", "work@corp.ru"], "groupId": null, "savedAt": "2024-03-01T10:00:00.000Z",
     "updatedAt": "2024-03-01T10:00:00.000Z", "source": "manual", "lastInstalledAt": null, "versions": []},
    {"bundleId": "com.example.maps", "name": "Карты", "version": "2.0", "appStoreId": "1002", "icon": null,
     "accounts": [], "groupId": "group-1", "savedAt": "2024-03-01T10:00:00.000Z",
     "updatedAt": "2024-04-01T10:00:00.000Z", "source": "installed", "lastInstalledAt": "2024-04-01T10:00:00.000Z",
     "versions": [{"externalVersionId": "900", "version": "2.0", "seenAt": "2024-04-01T10:00:00.000Z"}]},
    {"bundleId": "com.example.notes", "name": "Заметки", "version": "", "appStoreId": null, "icon": null,
     "accounts": [], "groupId": null, "savedAt": "2024-03-01T10:00:00.000Z",
     "updatedAt": "2024-03-01T10:00:00.000Z", "source": "manual", "lastInstalledAt": null, "versions": []}
  ]
})",
               fs::perms(0600));
    save_package(data / "Downloads" / "a", "1001", "com.example.mail", "me@mail.ru", 300 * kMiB);
    save_package(data / "Downloads" / "b", "1002", "com.example.maps", "work@corp.ru", 100 * kMiB);
  }

  // A saved package: a sparse file of the declared size beside its sidecar.
  static void save_package(const fs::path& folder, const std::string& id, const std::string& bundle,
                           const std::string& email, std::uint64_t bytes) {
    fs::create_directories(folder);
    { std::ofstream(folder / (id + ".ipa")); }
    // The file was created empty and its stream closed by the inner braces. Growing it this way
    // writes no data, so on a file system with sparse files the 400 MiB of both packages take next
    // to no space.
    fs::resize_file(folder / (id + ".ipa"), bytes);
    // bytes repeats the real size of the file. The name is only the bundle id, while the cards are
    // looked up by the names in library.json.
    Json sidecar = {{"name", bundle}, {"bundleId", bundle}, {"appStoreId", id}, {"version", "1.0"},
                    {"accountEmail", email}, {"bytes", bytes}, {"verified", true}};
    write_file(folder / (id + ".json"), sidecar.dump());
  }

  // This reads the file anew on each call, so the tests compare what was saved and not what the
  // page shows. With exceptions turned off, a missing or broken file gives a discarded value
  // instead of throwing from the parser.
  Json library() const {
    std::ifstream in(home_ / "data" / "app.tamrisk.desktop" / "Library" / "library.json");
    return Json::parse(in, nullptr, false);
  }

  std::unique_ptr<WindowDriver> launch() {
    // The folders all lie below home_, and the data home matches the one SetUp filled. A failed
    // wait is recorded but the driver is still returned, so a test goes on to its own first check.
    auto d = WindowDriver::start(TAMRISK_APP_PATH,
                                 {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                  "XDG_DATA_HOME=" + (home_ / "data").string(),
                                  "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string()});
    // The window opens on the transfer page; the library is one click away
    // (asked again until it shows: the frame may still settle its start).
    EXPECT_TRUE(d->wait_for(
        "if (document.querySelectorAll('.tk-libcard').length === 3) return true;"
        "const b = [...document.querySelectorAll('.tk-nav button')].find((x) => x.textContent.includes('Библиотека'));"
        "if (b && !b.classList.contains('on')) b.click(); return false;",
        60s))
        << "the library did not show";
    return d;
  }

  // Only a JSON true passes; null, text or a missing return value counts as failure.
  bool run(WindowDriver& d, const std::string& body) { return d.execute(std::string(kHelpers) + body) == true; }
  // The body is repeated until it answers true, so a script that clicks has to return true
  // straight after the click.
  bool until(WindowDriver& d, const std::string& body) { return d.wait_for(std::string(kHelpers) + body); }

  // The ASSERT leaves only this helper: the test is marked as failed and carries on.
  void shoot(WindowDriver& d, const std::string& name) { ASSERT_TRUE(save_screenshot(d, name)) << "the screenshot is no PNG"; }

  TempFolder home_;
};

TEST_F(LibraryPageTest, ShowsFilesPerAppleIdAndFilters) {
  auto d = launch();
  // The optional chaining gives undefined while the card is not drawn, so the comparison is false
  // and the polling goes on instead of stopping on an error.
  EXPECT_TRUE(until(*d, "return card('Почта')?.querySelector('.tk-fchip')?.textContent === 'Файл · 300 МБ';"));
  EXPECT_EQ(d->execute(std::string(kHelpers) + "return card('Заметки').querySelector('.tk-fchip').textContent;"),
            "Только данные");
  EXPECT_TRUE(run(*d, "return named('.tk-accstrip .tk-acard', 'Все Apple ID').textContent.includes('2 аккаунта');"));

  // One Apple ID: only its applications, the chip follows its files.
  ASSERT_TRUE(run(*d, "return press('.tk-acard', 'w***k@corp.ru');"));
  // Mail stays because it lists this account, Maps because its package was saved under it. Notes
  // has no link to any account.
  EXPECT_TRUE(until(*d, "return all('.tk-libcard').length === 2 && !card('Заметки');"));
  EXPECT_EQ(d->execute(std::string(kHelpers) + "return card('Почта').querySelector('.tk-fchip').textContent;"),
            "Без файла");
  EXPECT_EQ(d->execute(std::string(kHelpers) + "return card('Карты').querySelector('.tk-fchip').textContent;"),
            "Файл · 100 МБ");

  // Kind and text filters.
  ASSERT_TRUE(run(*d, "return press('.tk-acard', 'Все Apple ID') && press('.tk-chip', 'С файлом');"));
  EXPECT_TRUE(until(*d, "return all('.tk-libcard').length === 2 && !card('Заметки');"));
  // The file filter is reset so that the text alone decides. Upper-case letters must find «Карты»,
  // so the search ignores case.
  ASSERT_TRUE(run(*d, "press('.tk-chip', 'Все'); type(document.querySelector('.tk-search input'), 'КАР'); return true;"));
  EXPECT_TRUE(until(*d, "return all('.tk-libcard').length === 1 && !!card('Карты');"));
  shoot(*d, "library-filtered");
}

// The steps build on each other: the id of the new group is needed for the move, and the deletion
// comes last because it shifts the positions in the saved list.
TEST_F(LibraryPageTest, CreatesGroupsMovesAndDeletes) {
  auto d = launch();
  // A new group from the menu becomes the filter at once and is saved.
  ASSERT_TRUE(run(*d, "return press('.tk-ddbtn', 'Все группы');"));
  // The menu may take a moment to appear. press answers false until the entry exists, then clicks
  // it and ends the polling.
  ASSERT_TRUE(until(*d, "return press('.tk-ddopt.add', 'Новая группа');"));
  // The spaces around the name are deliberate: the page and the saved file are both expected to
  // hold «Игры» without them.
  ASSERT_TRUE(until(*d, R"(
    const input = document.querySelector('.tk-ddnew input');
    if (!input) return false;
    type(input, '  Игры ');
    return true;)"));
  // The button is clicked only once it is enabled, which shows that the page has taken in the
  // typed name.
  ASSERT_TRUE(until(*d, "const b = named('.tk-ddnew button', 'Создать'); if (!b || b.disabled) return false; b.click(); return true;"));
  EXPECT_TRUE(until(*d, "return !!named('.tk-gridempty h3', 'В группе «Игры» пока нет приложений');"));
  // The file is read once, without polling, so the group must already be saved when the page shows
  // it as the filter.
  Json lib = library();
  // The check stops the test here because the next lines index the second group. A new group is
  // expected after the existing one.
  ASSERT_EQ(lib["groups"].size(), 2u) << lib.dump();
  EXPECT_EQ(lib["groups"][1]["name"], "Игры");
  const std::string games = lib["groups"][1]["id"];

  // Move two applications into it from the dock.
  ASSERT_TRUE(run(*d, "press('.tk-ddbtn', 'Игры'); return true;"));
  // The filter still stands on the new, empty group. Mail and Notes can be picked only after all
  // groups are shown again.
  ASSERT_TRUE(until(*d, "return press('.tk-ddopt', 'Все группы');"));
  // Nothing is clicked until Mail's card exists. The comma expression then clicks both cards and
  // yields true, so no later poll can click them a second time and undo the choice.
  ASSERT_TRUE(until(*d, "return !!card('Почта') && (card('Почта').querySelector('.tk-hit').click(), card('Заметки').querySelector('.tk-hit').click(), true);"));
  ASSERT_TRUE(until(*d, "return press('.tk-dock .tk-dbtn', 'В группу');"));
  ASSERT_TRUE(until(*d, "return press('.tk-gopt', 'Игры');"));
  shoot(*d, "library-move");
  ASSERT_TRUE(until(*d, "return press('.tk-lmodal .tk-dbtn', 'Переместить');"));
  // The closed dialog is the sign that the move is done; the library file is read only after it.
  EXPECT_TRUE(until(*d, "return !document.querySelector('.tk-lmodal');"));
  lib = library();
  EXPECT_EQ(lib["apps"][0]["groupId"], games);
  EXPECT_EQ(lib["apps"][2]["groupId"], games);
  // Maps was not picked, so it must keep its old group.
  EXPECT_EQ(lib["apps"][1]["groupId"], "group-1");

  // Delete an application with its saved file from its details sheet.
  ASSERT_TRUE(run(*d, "return press('.tk-linfo', 'Подробнее о приложении Карты');"));
  ASSERT_TRUE(until(*d, "return !!document.querySelector('.tk-lmodal');"));
  shoot(*d, "library-details");
  ASSERT_TRUE(run(*d, "return press('.tk-lmodal .tk-dbtn', 'Удалить');"));
  // The question names the size of the file that will go with the entry. Comparing with true turns
  // the undefined of a missing paragraph into false, so the polling continues.
  ASSERT_TRUE(until(*d, "return named('.tk-lconfirm p', 'Удалить «Карты»')?.textContent.includes('(100 МБ)') === true;"));
  ASSERT_TRUE(run(*d, "return press('.tk-lconfirm .tk-dbtn.danger', 'Удалить');"));
  EXPECT_TRUE(until(*d, "return !document.querySelector('.tk-lmodal') && !card('Карты');"));
  EXPECT_FALSE(fs::exists(home_ / "data" / "app.tamrisk.desktop" / "Downloads" / "b" / "1002.ipa"));
  lib = library();
  // With Maps gone Notes moves from position 2 to 1, and the check of the size guards that index.
  ASSERT_EQ(lib["apps"].size(), 2u);
  EXPECT_EQ(lib["apps"][1]["bundleId"], "com.example.notes");
}

// Two themes at three widths give six rounds with two images each, one for either tab.
TEST_F(LibraryPageTest, Screenshots) {
  auto d = launch();
  ASSERT_TRUE(until(*d, "return card('Почта')?.querySelector('.tk-fchip')?.textContent === 'Файл · 300 МБ';"));
  for (const char* theme : {"light", "dark"}) {
    d->execute(std::string("document.documentElement.dataset.theme = '") + theme + "'; return null;");
    for (int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      ASSERT_TRUE(d->wait_for("return window.innerWidth <= " + std::to_string(width) + ";"));
      // A round ends on the catalog tab, so the next one has to go back to the applications before
      // it counts the cards.
      ASSERT_TRUE(run(*d, "return press('[role=tab]', 'Мои приложения');"));
      ASSERT_TRUE(until(*d, "return all('.tk-libcard').length === 3;"));
      shoot(*d, std::string("library-") + theme + "-" + std::to_string(width));
      // The catalog tab: without the maker's server its failure or offline state.
      ASSERT_TRUE(run(*d, "return press('[role=tab]', 'Каталог');"));
      ASSERT_TRUE(until(*d, "return !!document.querySelector('.tk-gridempty, .tk-grid');"));
      shoot(*d, std::string("catalog-") + theme + "-" + std::to_string(width));
    }
  }
}

// The group menu by keyboard, as a person uses it: Enter on the button opens
// it, Tab moves over the groups, Enter chooses one and closes it, Escape
// closes it without a choice.
TEST_F(LibraryPageTest, GroupMenuByKeyboard) {
  // Keys sent through the driver go to the focused element, so the button is given the focus
  // before each Enter that opens the menu.
  auto d = launch();
  // The announced state and the menu itself are checked together, so neither can change without
  // the other.
  const std::string open = "return document.querySelector('.tk-ddbtn')?.getAttribute('aria-expanded') === 'true' && !!document.querySelector('.tk-ddmenu');";
  // There is no semicolon at the end because the callers append further conditions to this
  // expression.
  const std::string closed = "return document.querySelector('.tk-ddbtn')?.getAttribute('aria-expanded') === 'false' && !document.querySelector('.tk-ddmenu')";
  ASSERT_TRUE(run(*d, "document.querySelector('.tk-ddbtn').focus(); return document.activeElement === document.querySelector('.tk-ddbtn');"));
  d->type_keys(kEnter);
  ASSERT_TRUE(until(*d, open)) << "Enter on the button did not open the menu";
  // The first Tab enters the list of options and the second reaches «Работа», which follows the
  // entry for all groups.
  d->type_keys(kTab + kTab);
  ASSERT_TRUE(until(*d, "return document.activeElement?.getAttribute('role') === 'option' && document.activeElement.textContent.includes('Работа');"))
      << "Tab did not move to the second group: " << d->execute("return document.activeElement?.outerHTML ?? null;");
  d->type_keys(kEnter);
  // Only Maps belongs to «Работа», so one card is left, and the button now carries the group's
  // name.
  EXPECT_TRUE(until(*d, closed + " && all('.tk-libcard').length === 1 && !!card('Карты') && named('.tk-ddbtn', 'Работа') !== undefined;"))
      << "Enter did not choose «Работа»";
  ASSERT_TRUE(run(*d, "document.querySelector('.tk-ddbtn').focus(); return true;"));
  d->type_keys(kEnter);
  ASSERT_TRUE(until(*d, open));
  d->type_keys(kTab);
  ASSERT_TRUE(until(*d, "return document.activeElement?.getAttribute('role') === 'option';"));
  d->type_keys(kEscape);
  // The filter chosen before must still hold. Had Escape chosen the entry for all groups, three
  // cards would be back.
  EXPECT_TRUE(until(*d, closed + " && all('.tk-libcard').length === 1;")) << "Escape did not close the menu, or chose";
}

}  // namespace
}  // namespace tamrisk::test
