// The history page in the real window against a prepared journal: paging,
// search, the period picker and the details of a transfer of two attempts, with
// screenshots light and dark, wide and narrow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

// The text is put in front of a script's body, so the body can call these functions as its own.
// named takes the first match in document order and compares by substring, preferring a non-empty
// aria-label to the text. press answers false for a missing element instead of throwing, which
// lets a polling script try again. type calls the prototype's value setter because a page
// framework may wrap the property on the element itself and miss a plain assignment; the event
// bubbles so that a listener higher up hears it.
constexpr const char* kHelpers = R"(
  const all = (sel) => [...document.querySelectorAll(sel)];
  const named = (sel, text) => all(sel).find((e) => (e.getAttribute('aria-label') || e.textContent).trim().includes(text));
  const press = (sel, text) => { const e = named(sel, text); if (!e) return false; e.click(); return true; };
  const type = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
)";

// Journal times are in milliseconds, and this is 24 * 60 * 60 * 1000 of them. SetUp multiplies it
// by 3 to 24 for the older runs, which leaves the day before yesterday empty.
constexpr std::uint64_t kDay = 86'400'000;

// The wall clock is needed here: SetUp turns the value into local calendar days, which a steady
// clock cannot give.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The defaults describe an application with nothing known but its name and version. Keys in extra
// are written last, so they add a field or replace a default: the bank item passes fromFile true
// over the false here.
Json item(const std::string& bundle, const std::string& name, const std::string& status, Json extra = Json::object()) {
  Json i = {{"bundleId", bundle}, {"name", name},     {"appStoreId", nullptr}, {"version", "1.0"}, {"status", status},
            {"reason", nullptr},  {"account", nullptr}, {"fromFile", false},   {"icon", nullptr}};
  for (auto& [k, v] : extra.items()) i[k] = v;
  return i;
}

// A run lasts six minutes: finishedAt is start + 360,000, so step times given as offsets from the
// start should stay below that. The defaults describe a transfer to phone-a, and extra can turn
// the record into another kind, phone or stage.
Json run(const std::string& id, std::uint64_t start, const std::string& outcome, Json items, Json extra = Json::object()) {
  Json r = {{"id", id},
            {"startedAt", start},
            {"finishedAt", start + 6 * 60'000},
            {"outcome", outcome},
            {"device", {{"model", "iPhone17,1"}, {"name", "Новый"}, {"ios", "18.2"}}},
            {"placeholders", 0},
            {"accounts", Json::array({"ann***va@mail.ru"})},
            {"items", std::move(items)},
            {"kind", "run"},
            {"deviceLabel", "iPhone 16 Pro"},
            {"phoneKey", "phone-a"}};
  // A key is replaced as a whole, not merged. A caller that passes device must therefore give
  // model, name and ios together, as the blocked run does.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The number is padded to eight digits, so uuid(1) gives 00000001-0000-4000-8000-000000000000. The
// tail has 28 characters, so even the longest int fits the buffer with its terminator. Callers
// keep the numbers apart: 1 to 3 for the recent runs, 10 to 31 for the older ones.
std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", n);
  return buf;
}

// Each test gets its own folder and its own journal, written before the program starts. The driver
// is a local of the test body, so it is destroyed before home_, the folder its program works in.
// The journal holds 25 runs, and the tests expect 24 rows, because the two runs of today count as
// two attempts of one transfer.
class HistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it at once, and gtest then leaves out the test body, so no
    // window is started.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    // The runs are placed by local days: today's two attempts an hour ago, or
    // just after midnight (a little ahead of the clock, still today), and
    // yesterday's at its noon, whatever the hour the test runs at.
    const std::uint64_t now = now_ms();
    // localtime_r and mktime work in whole seconds, so the milliseconds are dropped here and
    // multiplied back in after each mktime.
    const std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 12;
    local.tm_min = local.tm_sec = 0;
    // The flag read from the current time may not hold for yesterday. With -1 mktime works out
    // daylight saving for the date itself; otherwise noon could land an hour off around a clock
    // change.
    local.tm_isdst = -1;
    // On the first of a month this gives day 0, which mktime accepts and turns into the last day
    // of the month before.
    local.tm_mday -= 1;
    const std::uint64_t yesterday_noon = static_cast<std::uint64_t>(std::mktime(&local)) * 1000;
    // mktime has rewritten local as yesterday's real date, so adding one day leads back to today,
    // again across a month's end if need be.
    local.tm_mday += 1;
    local.tm_hour = 0;
    // The call above also filled in the flag for yesterday, so it has to be reset before today's
    // midnight is worked out.
    local.tm_isdst = -1;
    // This is the lower bound for the first attempt. At 00:30 an hour ago would be 23:30
    // yesterday, so the start becomes 00:01 and the second attempt 00:21. At 15:00 the bound has
    // no effect and the start is 14:00.
    const std::uint64_t midnight = static_cast<std::uint64_t>(std::mktime(&local)) * 1000;
    // Two identities are kept apart by both mask and fp. Mail is bought under family and used
    // under this one, which gives the table a row with the flag of another Apple ID.
    const Json use = {{"mask", "ann***va@mail.ru"}, {"fp", std::string(32, 'a')}};
    // Mail was bought under a family Apple ID with a long address.
    const Json family = {{"mask", "pok***ka.dlya.semyi@family-example.com"}, {"fp", std::string(32, 'f')}};
    // This buyer has the same mask as use but carries no fp, so Maps covers a record with only the
    // mask to compare.
    const Json buy = {{"mask", "ann***va@mail.ru"}};
    const Json src = {{"model", "iPhone12,1"}, {"label", "iPhone 11"}};
    std::string lines;
    // dump() without an indent writes no line breaks, so each run stays on one line of the
    // journal, as its format of one JSON record per line needs.
    auto add = [&](const Json& r) { lines += r.dump() + "\n"; };
    // Two attempts an hour ago on one phone: a disconnection, then the rest.
    const std::uint64_t t = std::max(now - 3'600'000, midnight + 60'000);
    // Download and verify succeed and install fails, at one, one and a half and two minutes into
    // the run. They go with the error code device_disconnected on the Mail item, and the details
    // are later checked for the disconnection text.
    Json steps_fail = Json::array({{{"step", "download"}, {"at", t + 60'000}, {"ok", true}},
                                   {{"step", "verify"}, {"at", t + 90'000}, {"ok", true}},
                                   {{"step", "install"}, {"at", t + 120'000}, {"ok", false}}});
    // Seven applications are one row's worth of overflow: five icons and a +2. They cover
    // installed, failed, skipped and cancelled, and the long taxi name gives the table a cell that
    // has to be cut.
    add(run(uuid(1), t, "failed",
            Json::array({item("com.ex.maps", "Карты", "installed", {{"from", "src"}, {"buy", buy}, {"use", use}, {"size", 250'400'000}}),
                         item("com.ex.mail", "Почта", "failed",
                              {{"from", "src"}, {"buy", family}, {"use", use},
                               {"errorCode", "device_disconnected"}, {"steps", steps_fail}}),
                         item("com.ex.notes", "Заметки", "skipped", {{"from", "stub"}}),
                         item("com.ex.bank", "Банк", "installed", {{"from", "lib"}, {"fromFile", true}}),
                         item("com.ex.taxi", "Такси — поездки по городу, межгород и доставка", "installed", {{"from", "src"}}),
                         item("com.ex.music", "Музыка", "installed", {{"from", "src"}}),
                         item("com.ex.news", "Новости", "cancelled", {{"from", "src"}})}),
            {{"source", src}}));
    // The second attempt starts 20 minutes after the first, 14 minutes after its end, with the
    // same phone and source. It holds only Mail, now installed, which lets the details of attempt
    // 1 point to a later success.
    add(run(uuid(2), t + 1'200'000, "ok", Json::array({item("com.ex.mail", "Почта", "installed", {{"from", "src"}, {"buy", family}, {"use", use}})}),
            {{"source", src}}));
    // Yesterday: a sign-in that never got through.
    add(run(uuid(3), yesterday_noon, "failed", Json::array({item("com.ex.game", "Игра", "cancelled")}),
            {{"kind", "blocked"}, {"stage", "login"}, {"reason", "Вход в Apple ID отменён"}, {"phoneKey", "phone-b"},
             {"deviceLabel", "iPhone 13"}, {"device", {{"model", "iPhone14,5"}, {"name", "Старый"}, {"ios", "17.0"}}}}));
    // Older days, one transfer a day, enough for a second page.
    for (int i = 0; i < 22; ++i)
      add(run(uuid(10 + i), now - (3 + i) * kDay, "ok", Json::array({item("com.ex.app" + std::to_string(i), "Программа " + std::to_string(50 + i), "installed")}),
              {{"phoneKey", "phone-c"}}));
    // The whole journal is written in one go before launch. Its lines are not in order of time:
    // the second attempt follows the first, then come yesterday and ever older days, yet the tests
    // expect today's transfer in the first row.
    write_file(home_ / "data" / "app.tamrisk.desktop" / "History" / "runs.jsonl", lines, fs::perms(0600));
  }

  // The data folder must be the one SetUp wrote the journal under. Cache and configuration also go
  // below home_, so the run does not depend on the user's own folders, and the update endpoint is
  // set to the local machine.
  std::unique_ptr<WindowDriver> launch() {
    return WindowDriver::start(TAMRISK_APP_PATH, {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                                  "XDG_DATA_HOME=" + (home_ / "data").string(),
                                                  "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                                  "XDG_CONFIG_HOME=" + (home_ / "config").string()});
  }

  // A build without the history views answers their command as unknown.
  void open_history(WindowDriver& d) {
    // The script is asked again until a row shows. It clicks the navigation button only while that
    // is not selected, so a click lost during start is repeated but a page already opening is left
    // alone. An empty history would end in the timeout.
    EXPECT_TRUE(d.wait_for(
        "if (document.querySelectorAll('.h-row').length > 0) return true;"
        "const b = [...document.querySelectorAll('.tk-nav button')].find((x) => x.textContent.includes('История'));"
        "if (b && !b.classList.contains('on')) b.click(); return false;",
        60s))
        << "the history did not show";
  }

  // Only a JSON true counts as success. A script that returns nothing gives null and fails, which
  // is why bodies that merely act end in return true.
  bool run_js(WindowDriver& d, const std::string& body) { return d.execute(std::string(kHelpers) + body) == true; }
  // The body may run many times before it answers true. One that clicks must return true right
  // after the click, or the next poll would click again.
  bool until(WindowDriver& d, const std::string& body) { return d.wait_for(std::string(kHelpers) + body); }

  // An ASSERT needs a function returning void and leaves only this helper. A bad image marks the
  // test as failed while its later steps still run.
  void shoot(WindowDriver& d, const std::string& name) { ASSERT_TRUE(save_screenshot(d, name)) << "the screenshot is no PNG"; }

  TempFolder home_;
};

// The steps share one window, and each block brings the list back to its first 20 unfiltered rows
// before the next one starts.
TEST_F(HistoryPageTest, PagesSearchesAndOpensATransfer) {
  auto d = launch();
  open_history(*d);
  // 25 runs with two joined make 24 rows; the first page shows 20, so the button below offers the
  // remaining 4.
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 20 && !!named('.h-morerow span', 'Показано 20 из 24');"));
  ASSERT_TRUE(run_js(*d, "return press('.tk-hbtn', 'Показать ещё 4');"));
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 24 && !named('.tk-hbtn', 'Показать ещё');"));

  // The first transfer: two attempts, seven applications, five icons and +2.
  EXPECT_TRUE(run_js(*d, "const r = all('.h-row')[0]; return r.querySelectorAll('.h-ic').length === 5 && "
                         "r.querySelector('.h-more').textContent === '+2' && r.querySelector('.h-tries').textContent === '2 попытки';"));

  // Search by application name, then by model name.
  ASSERT_TRUE(run_js(*d, "type(document.getElementById('hq'), 'почта'); return true;"));
  // A lower-case query finds «Почта», so case must not matter. Both attempts contain Mail, yet
  // they stay one row.
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 1;"));
  ASSERT_TRUE(run_js(*d, "type(document.getElementById('hq'), 'iPhone 13'); return true;"));
  // The count was already 1 after the previous search, so the sign-in text is what proves that the
  // new query has taken effect.
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 1 && all('.h-row')[0].textContent.includes('Вход в Apple ID');"));
  ASSERT_TRUE(run_js(*d, "return press('.h-clear', 'Очистить поиск');"));
  // Clearing the search gives 20 rows, not the 24 shown before: paging starts again from the first
  // page.
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 20;"));

  // The period picker marks today and picks yesterday alone.
  ASSERT_TRUE(run_js(*d, "return press('.h-datebtn', 'Всё время');"));
  EXPECT_TRUE(until(*d, "return !!document.querySelector('.h-cd.today .m');"));
  ASSERT_TRUE(run_js(*d, "return press('.h-presets button', 'Вчера');"));
  // Only the blocked run lies on yesterday; the next older one is three days back. The button
  // takes the name of the chosen period, and the next step finds it by that name.
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 1 && !!named('.h-datebtn', 'Вчера');"));
  // Both presses run in one script, so the presets must be on the page as soon as the first click
  // returns.
  ASSERT_TRUE(run_js(*d, "return press('.h-datebtn', 'Вчера') && press('.h-presets button', 'Всё время');"));
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 20;"));

  // The details of the first transfer: the disconnection and its later success.
  ASSERT_TRUE(run_js(*d, "all('.h-row')[0].click(); return true;"));
  EXPECT_TRUE(until(*d, "return !!document.querySelector('.h-hero') && document.querySelector('.h-hero h2').textContent === 'iPhone 11 → iPhone 16 Pro';"));
  // Mail failed in attempt 1 only, so that attempt has to be chosen before its row can show a
  // diagnosis.
  ASSERT_TRUE(run_js(*d, "return press('.h-att', 'Попытка 1');"));
  // The row may not be drawn yet: the script answers false until it finds it, then clicks once and
  // stops the polling.
  ASSERT_TRUE(until(*d, "const r = all('button.h-tr').find((b) => b.textContent.includes('Почта')); if (!r) return false; r.click(); return true;"));
  // The text joins two journal records: the error code of the first run and the installed status
  // of the same application in the second.
  EXPECT_TRUE(until(*d, "const g = document.querySelector('.h-diag'); return !!g && g.textContent.includes('Телефон отключился') && "
                        "g.textContent.includes('В попытке 2 приложение установилось.');"));
  ASSERT_TRUE(run_js(*d, "return press('.h-back', 'История');"));
  EXPECT_TRUE(until(*d, "return all('.h-row').length === 20;"));
}

// Two themes at three widths make six rounds of four images: list, calendar, table and details. A
// round starts and ends on the unfiltered list of 20 rows.
TEST_F(HistoryPageTest, Screenshots) {
  auto d = launch();
  open_history(*d);
  ASSERT_TRUE(until(*d, "return all('.h-row').length === 20;"));
  for (const char* theme : {"light", "dark"}) {
    // The theme is set on the root element, outside the views the page swaps, so one setting
    // serves all three widths.
    d->execute(std::string("document.documentElement.dataset.theme = '") + theme + "'; return null;");
    for (int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      // The size asked for is that of the whole window, and the page inside may be narrower, hence
      // a comparison with <= and not equality.
      ASSERT_TRUE(d->wait_for("return window.innerWidth <= " + std::to_string(width) + ";"));
      // The search box shows its focus once: its own ring, not the input's as well.
      ASSERT_TRUE(run_js(*d, "document.getElementById('hq').focus(); return true;"));
      EXPECT_TRUE(until(*d, "const i = document.getElementById('hq'); return document.activeElement === i && "
                            "getComputedStyle(i).outlineStyle === 'none' && getComputedStyle(i.closest('.h-search')).boxShadow !== 'none';"))
          << "the search box draws two focus rings at " << width;
      shoot(*d, std::string("history-") + theme + "-" + std::to_string(width));
      // Focus leaves the search box first, so its ring is not drawn in the calendar image.
      ASSERT_TRUE(run_js(*d, "document.getElementById('hq').blur(); return press('.h-datebtn', 'Всё время');"));
      ASSERT_TRUE(until(*d, "return !!document.querySelector('.h-cal');"));
      // Every day of the calendar can be reached: it stays inside the window.
      EXPECT_TRUE(until(*d, "const r = document.querySelector('.h-cal').getBoundingClientRect(); return r.left >= 8 && r.right <= window.innerWidth - 8;"))
          << "the calendar leaves the window at " << width;
      shoot(*d, std::string("history-calendar-") + theme + "-" + std::to_string(width));
      // The key event is sent to the document itself, so a listener there hears it whichever
      // element has the focus.
      ASSERT_TRUE(run_js(*d, "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;"));
      ASSERT_TRUE(run_js(*d, "all('.h-row')[0].click(); return true;"));
      ASSERT_TRUE(until(*d, "return !!document.querySelector('.h-hero');"));
      // No attempt is chosen here. Both runs list Mail, so the row is found whichever attempt the
      // page opens with.
      ASSERT_TRUE(until(*d, "const r = all('button.h-tr').find((b) => b.textContent.includes('Почта')); if (!r) return false; r.click(); return true;"));
      ASSERT_TRUE(until(*d, "return !!document.querySelector('.h-detail');"));
      // The header draws the two phones of the transfer as the transfer page does.
      EXPECT_TRUE(run_js(*d, "return all('.h-hero .h-pair .tk-prender.sm').length === 2;"));
      // Each cell of the table is one line: a long name or address is cut, the
      // flag of another Apple ID stays whole beside it.
      EXPECT_EQ(d->execute(std::string(kHelpers) + R"(
        const lines = (el) => {
          const tops = new Set(), walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let t = walk.nextNode(); t; t = walk.nextNode()) {
            const r = document.createRange();
            r.selectNodeContents(t);
            for (const x of r.getClientRects()) if (x.width > 0) tops.add(Math.round(x.top));
          }
          return tops.size;
        };
        const cells = all('button.h-tr').flatMap((row) => [row.querySelector('.h-app b'), row.querySelector('.h-acct'), row.querySelector('.h-s')]);
        const wrapped = cells.filter((c) => !c || lines(c) > (c.querySelector('small') ? 2 : 1)).map((c) => c ? c.textContent : 'no cell');
        const flag = document.querySelector('button.h-tr .h-acc .h-flag');
        if (!flag) return ['no flag'];
        const cell = flag.closest('.h-acc').getBoundingClientRect(), f = flag.getBoundingClientRect();
        return f.right <= cell.right + 1 && f.width > 20 ? wrapped : [...wrapped, 'flag cut'];)"), Json::array())
          << "a cell of the table wraps, or the flag is cut, at " << width;
      // The table is brought to the top for its own image, and the page is scrolled back
      // afterwards so that the details image begins with the header.
      d->execute("document.querySelector('.h-tbl').scrollIntoView({ block: 'start' }); return null;");
      shoot(*d, std::string("history-table-") + theme + "-" + std::to_string(width));
      d->execute("window.scrollTo(0, 0); return null;");
      shoot(*d, std::string("history-details-") + theme + "-" + std::to_string(width));
      ASSERT_TRUE(run_js(*d, "return press('.h-back', 'История');"));
      ASSERT_TRUE(until(*d, "return all('.h-row').length === 20;"));
    }
  }
}

}  // namespace
}  // namespace tamrisk::test
