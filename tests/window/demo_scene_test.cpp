// The scene of scripts/demo (two fake phones with a few dozen applications, a
// local App Store with a signed-in Apple ID, the maker's server and Apple's
// lookup service on loopback) walked in one program start: what a new user
// meets on the transfer, library, catalog and settings pages, at the window
// widths the layout changes at, light and dark, with real key presses in the
// sign-in dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/maker_server/maker_server.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

// How long a state the page reaches at once on an idle machine may take on a
// loaded two-core one (CI builds beside the tests): the waits end as soon as
// the state is there, so the limit costs nothing when things go well.
constexpr auto kLimit = 60s;
// How long the effect of a press is waited for before the press counts as
// lost: the page has handled a press by the time the driver answers it.
constexpr auto kPressShows = 15s;

// Measures the page scripts below share, after the finders: `inside(el)`: the
// element's box lies within the window; `cut(el)`: its text does not fit its
// box; `meets(a, b)`: two boxes overlap; `shown(sel)`: the first one drawn
// (the transfer page stays in the document, hidden, while others show).
const std::string kHelpers = std::string(kPageFinders) + R"(
  const box = (el) => el.getBoundingClientRect();
  const shown = (sel) => all(sel).find((e) => box(e).height > 0);
  const inside = (el) => { const r = box(el); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; };
  const cut = (el) => el.scrollWidth > el.clientWidth + 1;
  const meets = (a, b) => { const p = box(a), q = box(b); return p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom; };
  const page = (name) => press('.tk-nav button', name);
)";

// The open group menu inside `arguments[0]` as laid out: its button, the
// menu, its options (box, whether chosen, text), the window, the room it has
// across (a dialog's inside, which cuts off what sticks out, else the
// window), how far that dialog scrolls sideways (its scroll width, client
// width and scroll offset) and the colours of the theme's tokens; null while
// the menu is closed.
constexpr const char* kMenuLayout = R"(
  const scope = document.querySelector(arguments[0]);
  const btn = scope?.querySelector('.tk-ddbtn'), menu = scope?.querySelector('.tk-ddmenu');
  if (!btn || !menu || btn.getAttribute('aria-expanded') !== 'true') return null;
  const edges = (e) => { const r = box(e); return [r.left, r.top, r.right, r.bottom]; };
  const probe = document.createElement('i');
  probe.style.display = 'none';
  document.body.appendChild(probe);
  const rgb = (token) => { probe.style.color = 'var(' + token + ')'; return getComputedStyle(probe).color.match(/[\d.]+/g).slice(0, 3).map(Number); };
  const colours = { accent: rgb('--tk-accent'), panel: rgb('--tk-panel'), line2: rgb('--tk-line2') };
  probe.remove();
  const dialog = scope.closest('.library-dialog');
  const room = dialog ? [box(dialog).left + dialog.clientLeft, box(dialog).left + dialog.clientLeft + dialog.clientWidth] : [0, innerWidth];
  const sideways = dialog ? [dialog.scrollWidth, dialog.clientWidth, dialog.scrollLeft] : null;
  return { button: edges(btn), menu: edges(menu), window: [innerWidth, innerHeight], room, sideways, colours,
           options: [...menu.querySelectorAll('[role=option]')].map((o) => ({ box: edges(o), on: o.getAttribute('aria-selected') === 'true', text: o.textContent })) };
)";

struct Rgb {
  double r = 0, g = 0, b = 0;
};

Rgb rgb_of(const Json& c) { return Rgb{c[0].get<double>(), c[1].get<double>(), c[2].get<double>()}; }

// A pixel of the screenshot; one beyond it matches no colour.
Rgb pixel(const Image& img, int x, int y) {
  if (x < 0 || y < 0 || static_cast<unsigned>(x) >= img.width || static_cast<unsigned>(y) >= img.height) return Rgb{-999, -999, -999};
  const std::size_t at = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return Rgb{double(img.rgba[at]), double(img.rgba[at + 1]), double(img.rgba[at + 2])};
}

// Whether `p` is `ink` laid over `ground` with at least half cover, as the
// smoothed edges of strokes and borders are: near the line between the two
// colours and at least half way along it.
bool inked(Rgb p, Rgb ground, Rgb ink) {
  const Rgb dir{ink.r - ground.r, ink.g - ground.g, ink.b - ground.b}, off{p.r - ground.r, p.g - ground.g, p.b - ground.b};
  const double len2 = dir.r * dir.r + dir.g * dir.g + dir.b * dir.b;
  if (len2 < 1) return false;
  const double t = (off.r * dir.r + off.g * dir.g + off.b * dir.b) / len2;
  return t >= 0.5 && t <= 1.2 && std::hypot(off.r - t * dir.r, off.g - t * dir.g, off.b - t * dir.b) <= 24;
}

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
};

Box box_of(const Json& e) { return Box{e[0].get<double>(), e[1].get<double>(), e[2].get<double>(), e[3].get<double>()}; }

// The faults a look finds, each told in parts.
struct Faults {
  std::vector<std::string> list;
  template <typename... Parts>
  void operator()(Parts&&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    list.push_back(s.str());
  }
};

// What the screenshot `img` shows of the open group menu laid out as `layout`
// says, against its looks: the faults found, none when it is painted as it
// should be. `right_aligned`: the menu opens leftwards from its button's
// right edge.
std::vector<std::string> menu_faults(const Image& img, const Json& layout, bool right_aligned) {
  Faults fault;
  const Box button = box_of(layout["button"]), menu = box_of(layout["menu"]);
  const double win_w = layout["window"][0].get<double>(), win_h = layout["window"][1].get<double>();
  const double room_left = layout["room"][0].get<double>(), room_right = layout["room"][1].get<double>();
  const Rgb accent = rgb_of(layout["colours"]["accent"]), panel = rgb_of(layout["colours"]["panel"]),
            line2 = rgb_of(layout["colours"]["line2"]);

  // The open button: 44 px from its top border to its bottom one, both
  // accent; read outwards from its middle (past the caret) down the caret's
  // column, clear of the rounded corners and of a focus ring outside.
  {
    const int x = static_cast<int>(std::floor(button.right)) - 17, mid = static_cast<int>(std::lround((button.top + button.bottom) / 2));
    int top = -1, bottom = -1;
    for (int y = mid - 9; y >= mid - 40 && top < 0; --y)
      if (inked(pixel(img, x, y), panel, accent)) top = y;
    for (int y = mid + 9; y <= mid + 40 && bottom < 0; ++y)
      if (inked(pixel(img, x, y), panel, accent)) bottom = y;
    if (top < 0 || bottom < 0) fault("the open button shows no accent border above and below its middle (x ", x, ", y ", mid, ")");
    else if (std::abs(bottom - top + 1 - 44) > 1) fault("the open button is painted ", bottom - top + 1, " px high, not 44");
  }

  // The menu: 6 px under its button, at least 260 px wide, inside the
  // window and its room, on its button's left edge (or, right-aligned, its
  // right edge), and painted there: its --tk-line2 border around the panel.
  if (std::abs(menu.top - button.bottom - 6) > 1) fault("the menu lies ", menu.top - button.bottom, " px under its button, not 6");
  if (menu.right - menu.left < 259.5) fault("the menu is ", menu.right - menu.left, " px wide, under 260");
  if (menu.left < room_left || menu.top < 0 || menu.right > room_right || menu.bottom > win_h)
    fault("the menu [", menu.left, ", ", menu.top, ", ", menu.right, ", ", menu.bottom, "] leaves the window ", win_w, " x ", win_h,
          " or its room across (", room_left, " to ", room_right, ")");
  if (right_aligned && std::abs(menu.right - button.right) > 1)
    fault("the menu ends at ", menu.right, ", not at its button's right edge ", button.right);
  // Nothing scrolls sideways because a menu is open.
  if (layout["sideways"].is_array() && (layout["sideways"][0].get<double>() > layout["sideways"][1].get<double>() ||
                                        layout["sideways"][2].get<double>() != 0))
    fault("the dialog scrolls sideways while the menu is open: ", layout["sideways"][0].get<double>() - layout["sideways"][1].get<double>(),
          " px more than it shows (scrolled by ", layout["sideways"][2].get<double>(), ")");
  // Left-aligned, unless that would take it past its room's right edge:
  // then it is moved in to 12 px from that edge.
  if (!right_aligned && std::abs(menu.left - button.left) > 1 && !(menu.left < button.left && std::abs(room_right - 12 - menu.right) <= 1))
    fault("the menu starts at ", menu.left, ", not at its button's left edge ", button.left);
  if (!layout["options"].empty()) {
    // Along the middle of the first option, where the menu's padding and
    // the option's own keep text away from both edges.
    const Box first = box_of(layout["options"][0]["box"]);
    const int y = static_cast<int>(std::lround((first.top + first.bottom) / 2));
    const auto edge = [&](int at, int inner, const char* side) {
      bool border = false;
      for (int x = at - 1; x <= at + 1; ++x) border = border || inked(pixel(img, x, y), panel, line2);
      if (!border) fault("no --tk-line2 border painted at the menu's ", side, " edge (x ", at, ", y ", y, ")");
      if (std::hypot(pixel(img, inner, y).r - panel.r, pixel(img, inner, y).g - panel.g, pixel(img, inner, y).b - panel.b) > 10)
        fault("the menu's ", side, " padding (x ", inner, ", y ", y, ") is not painted --tk-panel");
    };
    const int left = static_cast<int>(std::floor(menu.left)), right = static_cast<int>(std::ceil(menu.right)) - 1;
    edge(left, left + 3, "left");
    edge(right, right - 3, "right");
  }

  // Every option's 18 px check column (the last, inside its 10 px padding):
  // an accent check beside the chosen group, nothing accent beside the others.
  int chosen = 0;
  for (const auto& option : layout["options"]) {
    const Box o = box_of(option["box"]);
    const Rgb ground = pixel(img, static_cast<int>(std::floor(o.left)) + 3, static_cast<int>(std::lround((o.top + o.bottom) / 2)));
    int ink = 0;
    for (int y = static_cast<int>(std::ceil(o.top)); y < static_cast<int>(std::floor(o.bottom)); ++y)
      for (int x = static_cast<int>(std::ceil(o.right - 28)); x < static_cast<int>(std::floor(o.right - 10)); ++x)
        ink += inked(pixel(img, x, y), ground, accent) ? 1 : 0;
    const std::string text = option["text"];
    if (option["on"] == true) {
      ++chosen;
      if (ink < 12) fault("no accent check beside the chosen group «", text, "» (", ink, " accent pixels in its check column)");
    } else if (ink > 0) {
      fault("accent in the check column of «", text, "», which is not chosen (", ink, " pixels)");
    }
  }
  if (chosen != 1) fault(chosen, " options are chosen, not one");
  return fault.list;
}

// The toolbar's search field inside `arguments[0]` as laid out: its box, its
// row and whether something else of the row shares its line, the width of
// the list's container, whether the list is grouped, its computed looks (and
// its clear button's, while that shows), whether its input has the focus, and
// the theme's tokens; null while no search field shows there.
constexpr const char* kSearchLayout = R"(
  const scope = document.querySelector(arguments[0]);
  const s = scope && [...scope.querySelectorAll('.tk-search')].find((e) => box(e).height > 0);
  if (!s) return null;
  const edges = (e) => { const r = box(e); return [r.left, r.top, r.right, r.bottom]; };
  const probe = document.createElement('i');
  probe.style.display = 'none';
  document.body.appendChild(probe);
  const token = (prop, value) => { probe.style[prop] = value; return getComputedStyle(probe)[prop]; };
  const tokens = { accent: token('color', 'var(--tk-accent)'), panel: token('color', 'var(--tk-panel)'), panel2: token('color', 'var(--tk-panel2)'),
                   muted: token('color', 'var(--tk-muted)'), radius: token('borderTopLeftRadius', 'var(--tk-r-lg)') };
  probe.remove();
  const cs = getComputedStyle(s), input = s.querySelector('input'), clear = s.querySelector('.tk-clear'), icon = s.querySelector(':scope > svg');
  const others = [...s.parentElement.children].filter((e) => e !== s && box(e).height > 0);
  return { box: edges(s), row: edges(s.parentElement), container: box(s.closest('.tk-apps')).width, grouped: !!s.closest('.tk-tools.grouped'),
           sharesLine: others.some((e) => box(e).top < box(s).bottom && box(e).bottom > box(s).top),
           looks: { padding: cs.padding, radius: cs.borderTopLeftRadius, border: cs.borderTopWidth + ' ' + cs.borderTopStyle,
                    background: cs.backgroundColor, borderColour: cs.borderTopColor, grow: cs.flexGrow, basis: cs.flexBasis,
                    min: cs.minWidth, max: cs.maxWidth, icon: icon ? getComputedStyle(icon).color : null, font: getComputedStyle(input).fontSize },
           focused: document.activeElement === input,
           clear: clear ? { box: edges(clear), hovered: clear.matches(':hover'), background: getComputedStyle(clear).backgroundColor } : null,
           tokens, colours: Object.fromEntries(['accent', 'panel', 'panel2'].map((k) => [k, tokens[k].match(/[\d.]+/g).slice(0, 3).map(Number)])) };
)";

double distance(Rgb a, Rgb b) { return std::hypot(a.r - b.r, a.g - b.g, a.b - b.b); }

// What the screenshot `img` shows of the search field laid out as `layout`
// says (its input focused, a query typed, the mouse on its clear button),
// against the toolbar's looks: the faults found, none when it is as drawn.
std::vector<std::string> search_faults(const Image& img, const Json& layout) {
  Faults fault;
  const Box b = box_of(layout["box"]), row = box_of(layout["row"]);
  const Json& looks = layout["looks"];
  const Json& tokens = layout["tokens"];
  const double width = b.right - b.left, height = b.bottom - b.top;
  const bool narrow = layout["container"].get<double>() <= 520;
  if (std::abs(height - 44) > 0.5) fault("the field is ", height, " px high, not 44");
  if (narrow) {
    // In a container 520 px wide or less it takes a row of its own.
    if (std::abs(width - (row.right - row.left)) > 1 || layout["sharesLine"] == true)
      fault("in a container ", layout["container"].get<double>(), " px wide the field is ", width, " px wide in a row of ",
            row.right - row.left, layout["sharesLine"] == true ? ", beside other parts of the row" : "");
  } else {
    // Grows from 340 px, 300 to 440 px wide; a grouped list's has no upper limit.
    if (looks["grow"] != "1" || looks["basis"] != "340px" || looks["min"] != "300px")
      fault("the field grows ", looks["grow"].get<std::string>(), " from ", looks["basis"].get<std::string>(), " at least ",
            looks["min"].get<std::string>(), ", not 1 from 340px at least 300px");
    const std::string max = layout["grouped"] == true ? "none" : "440px";
    if (looks["max"] != max) fault("the field is at most ", looks["max"].get<std::string>(), " wide, not ", max);
    if (width < 299.5 || (layout["grouped"] != true && width > 440.5)) fault("the field is ", width, " px wide");
  }
  for (const auto& [key, want] : std::vector<std::pair<std::string, Json>>{{"padding", "0px 6px 0px 14px"},
                                                                           {"radius", tokens["radius"]},
                                                                           {"border", "1px solid"},
                                                                           {"background", tokens["panel"]},
                                                                           {"icon", tokens["muted"]},
                                                                           {"font", "14px"},
                                                                           {"borderColour", tokens["accent"]}})
    if (looks[key] != want) fault("the field's ", key, " is ", looks[key].dump(), ", not ", want.dump());
  if (layout["focused"] != true) fault("the field's input does not have the focus");
  const Rgb accent = rgb_of(layout["colours"]["accent"]), panel = rgb_of(layout["colours"]["panel"]),
            panel2 = rgb_of(layout["colours"]["panel2"]);
  if (!layout["clear"].is_object()) {
    fault("no clear button shows");
  } else {
    const Box c = box_of(layout["clear"]["box"]);
    if (std::abs(c.right - c.left - 32) > 0.5 || std::abs(c.bottom - c.top - 32) > 0.5)
      fault("the clear button is ", c.right - c.left, " x ", c.bottom - c.top, ", not 32 x 32");
    if (layout["clear"]["hovered"] != true) fault("the mouse is not on the clear button");
    else if (layout["clear"]["background"] != tokens["panel2"])
      fault("the clear button under the mouse is ", layout["clear"]["background"].dump(), ", not --tk-panel2 ", tokens["panel2"].dump());
    // Painted: its fill above the cross.
    const Rgb fill = pixel(img, static_cast<int>(std::lround((c.left + c.right) / 2)), static_cast<int>(std::ceil(c.top)) + 3);
    if (layout["clear"]["hovered"] == true && distance(fill, panel2) > 10)
      fault("the clear button under the mouse is not painted --tk-panel2 (", fill.r, ", ", fill.g, ", ", fill.b, ")");
  }
  // Painted, down the middle column: the accent border 44 px apart, and
  // outside it the 3 px ring of the accent at 18 % over what lies around.
  const int x = static_cast<int>(std::lround((b.left + b.right) / 2)), mid = static_cast<int>(std::lround((b.top + b.bottom) / 2));
  int top = -1, bottom = -1;
  for (int y = mid; y >= mid - 40 && top < 0; --y)
    if (inked(pixel(img, x, y), panel, accent)) top = y;
  for (int y = mid; y <= mid + 40 && bottom < 0; ++y)
    if (inked(pixel(img, x, y), panel, accent)) bottom = y;
  if (top < 0 || bottom < 0) {
    fault("no accent border painted above and below the field's middle (x ", x, ", y ", mid, ")");
    return fault.list;
  }
  if (std::abs(bottom - top + 1 - 44) > 1) fault("the field is painted ", bottom - top + 1, " px high, not 44");
  for (const auto& [edge, step] : {std::pair{top, -1}, std::pair{bottom, 1}}) {
    const Rgb ground = pixel(img, x, edge + 8 * step);
    const Rgb ring{ground.r + 0.18 * (accent.r - ground.r), ground.g + 0.18 * (accent.g - ground.g), ground.b + 0.18 * (accent.b - ground.b)};
    for (int k = 1; k <= 3; ++k) {
      const Rgb p = pixel(img, x, edge + k * step);
      if (distance(p, ring) > 12)
        fault("the focus ring is not painted ", k, " px ", step < 0 ? "above" : "below", " the field (", p.r, ", ", p.g, ", ", p.b,
              "; the accent at 18 % there is ", std::lround(ring.r), ", ", std::lround(ring.g), ", ", std::lround(ring.b), ")");
    }
    if (distance(pixel(img, x, edge + 5 * step), ground) > 8) fault("the focus ring is wider than 3 px ", step < 0 ? "above" : "below", " the field");
  }
  return fault.list;
}

// The element that has the focus when it matches `arguments[0]` (an entry of
// an open menu), the colours its ring is told by (the accent over the menu
// `arguments[1]` it lies in) and the radius its ring should follow (the
// menu's token `arguments[2]`); null while no such element has it.
constexpr const char* kFocusedEntry = R"(
  const o = document.activeElement;
  if (!o || !o.matches(arguments[0])) return null;
  const r = box(o), menu = o.closest(arguments[1]);
  const probe = document.createElement('i');
  probe.style.display = 'none';
  document.body.appendChild(probe);
  const rgb = (token) => { probe.style.color = 'var(' + token + ')'; return getComputedStyle(probe).color.match(/[\d.]+/g).slice(0, 3).map(Number); };
  const colours = { accent: rgb('--tk-accent'), panel: getComputedStyle(menu).backgroundColor.match(/[\d.]+/g).slice(0, 3).map(Number) };
  probe.remove();
  const cs = getComputedStyle(o);
  return { box: [r.left, r.top, r.right, r.bottom], text: o.textContent, colours,
           ring: [cs.outlineStyle, cs.outlineWidth, cs.outlineOffset, cs.borderTopLeftRadius], radius: getComputedStyle(menu).getPropertyValue(arguments[2]).trim() };
)";

// The focused option of an open group menu, for the script above.
const Json kFocusedOption = Json::array({".tk-ddmenu .tk-ddopt", ".tk-ddmenu", "--tk-r-sm"});

// What the screenshot shows around the focused entry: a 2 px accent ring 2 px
// outside its box on the left, right and top, the menu's panel between.
std::vector<std::string> ring_faults(const Image& img, const Json& focused) {
  Faults fault;
  const Box o = box_of(focused["box"]);
  const Rgb accent = rgb_of(focused["colours"]["accent"]), panel = rgb_of(focused["colours"]["panel"]);
  if (focused["ring"] != Json::array({"solid", "2px", "2px", focused["radius"]}))
    fault("the focused entry's ring is ", focused["ring"].dump(), ", not a solid 2px one 2px out with radius ", focused["radius"].dump());
  // Counted outwards from the option's edge, along its middle (and its centre column for the top).
  const int mid_y = static_cast<int>(std::lround((o.top + o.bottom) / 2)), mid_x = static_cast<int>(std::lround((o.left + o.right) / 2));
  const auto side = [&](const char* where, auto at) {
    int ring = 0;
    for (int k = 2; k <= 6; ++k) ring += inked(at(k), panel, accent) ? 1 : 0;
    if (ring < 2 || ring > 3 || inked(at(1), panel, accent))
      fault("no 2 px accent ring painted 2 px ", where, " the focused entry «", focused["text"].get<std::string>(), "» (", ring,
            " accent pixels in the 5 beyond the gap)");
  };
  side("left of", [&](int k) { return pixel(img, static_cast<int>(std::floor(o.left)) - k, mid_y); });
  side("right of", [&](int k) { return pixel(img, static_cast<int>(std::ceil(o.right)) - 1 + k, mid_y); });
  side("above", [&](int k) { return pixel(img, mid_x, static_cast<int>(std::floor(o.top)) - k); });
  return fault.list;
}

class DemoSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    const fs::path build = fs::path(TAMRISK_APP_PATH).parent_path().parent_path();
    const auto r = run_program("/bin/bash", {fs::path(TAMRISK_SOURCE_DIR) / "tests" / "tools" / "demo_scene.sh",
                                             build.string(), (root_ / "scene").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& line : lines(read_file(root_ / "scene" / "env"))) env_.push_back(line);
    std::set<std::string> absent;
    std::istringstream gone(read_file(root_ / "scene" / "lookup-absent"));
    for (std::string id; std::getline(gone, id, ',');) absent.insert(id.substr(0, id.find('\n')));
    server_.set_catalog(MakerServer::sample_catalog(12, std::string(64, 'c')));
    server_.resolve_sample_catalog(12);
    serve_store_lookup(lookup_.server(), absent);
    lookup_.start();
    const std::string ca = TestCertificates::shared().ca_cert.string();
    env_.insert(env_.end(), {"TAMRISK_TEST_SERVER_BASE_URL=" + server_.base_url(), "TAMRISK_TEST_SERVER_PIN=" + server_.pin(),
                             "TAMRISK_TEST_SERVER_CA_FILE=" + ca, "TAMRISK_TEST_STORE_LOOKUP_ORIGIN=" + lookup_.url(""),
                             "TAMRISK_TEST_STORE_LOOKUP_CA_FILE=" + ca});
  }

  bool run(WindowDriver& d, const std::string& body, const Json& args = Json::array()) {
    return d.execute(kHelpers + body, args) == true;
  }
  bool until(WindowDriver& d, const std::string& body, std::chrono::milliseconds limit = kLimit, const Json& args = Json::array()) {
    return d.wait_for(kHelpers + body, limit, args);
  }
  std::string text(WindowDriver& d) { return d.execute("return document.body.innerText;").dump(); }
  void theme(WindowDriver& d, const std::string& t) {
    d.execute("document.documentElement.dataset.theme = arguments[0]; return null;", Json::array({t}));
  }
  void width(WindowDriver& d, int w) {
    d.set_window_rect(Json{{"width", w}, {"height", 860}});
    ASSERT_TRUE(d.wait_for("return Math.abs(window.innerWidth - " + std::to_string(w) + ") < 40;", kLimit));
  }
  void shoot(WindowDriver& d, const std::string& name) { ASSERT_TRUE(save_screenshot(d, name)) << "the screenshot is no PNG"; }
  // Presses of the mouse at `point()` (moved there as a hand does) until the
  // page shows `effect`. On a loaded machine a press can be lost (the page
  // not yet listening, the element still moving under the hand): it is made
  // again, but only while `state` (a page script's body: what a press there
  // changes) answers as before the first press, so a press that landed,
  // wherever it landed, is never undone by another. False when the effect
  // does not come.
  bool press_until(WindowDriver& d, const std::function<Json()>& point, const std::string& effect, const std::string& state,
                   const Json& args = Json::array()) {
    const Json before = d.execute(kHelpers + state, args);
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (true) {
      const Json at = point();
      if (!at.is_array() || at.size() < 2) return false;
      d.click_mouse(at[0].get<double>(), at[1].get<double>(), 150ms);
      if (until(d, effect, kPressShows, args)) return true;
      if (d.execute(kHelpers + state, args) != before || std::chrono::steady_clock::now() > give_up) return until(d, effect, kLimit, args);
    }
  }
  // The same on the element `find` (a page script's body) answers, brought
  // into the middle of the window first.
  bool press_mouse(WindowDriver& d, const std::string& find, const std::string& effect, const std::string& state,
                   const Json& args = Json::array()) {
    const std::string element = kHelpers + "const e = (() => { " + find + " })(); ";
    return press_until(
        d,
        [&] {
          if (!d.wait_for(element + "if (!e) return false; e.scrollIntoView({ block: 'center' }); return true;", kLimit, args)) return Json();
          return d.execute(element + "const r = box(e); return [r.left + r.width / 2, r.top + r.height / 2];", args);
        },
        effect, state, args);
  }
  // A screenshot of the settled page, taken again until `where` is painted
  // the same as in the shot before: what the window paints can trail the
  // page by seconds on a loaded machine. A part painted wrong for good stays
  // so from shot to shot.
  std::string steady_shot(WindowDriver& d, const std::vector<Area>& where) {
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    std::optional<Image> last;
    while (true) {
      d.settle();
      std::string png = d.screenshot_png();
      auto image = decode_png(png);
      if (!image) throw std::runtime_error("the screenshot is no PNG the test reads");
      const bool same = last && std::all_of(where.begin(), where.end(), [&](const Area& a) { return differing_pixels(*last, *image, a) == 0; });
      if (same || std::chrono::steady_clock::now() > give_up) return png;
      last = std::move(image);
    }
  }
  // The boxes of the elements `find` answers, in the page area's pixels.
  std::vector<Area> areas(WindowDriver& d, const std::string& find) {
    std::vector<Area> out;
    for (const auto& b : d.execute(kHelpers + "return (() => { " + find + " })().map((e) => { const b = box(e); "
                                              "return [Math.floor(b.left), Math.floor(b.top), Math.ceil(b.width), Math.ceil(b.height)]; });"))
      out.push_back(Area{b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()});
    return out;
  }
  // Runs `body` in each theme at each width; `name` is "<theme>-<width>".
  void in_looks(WindowDriver& d, std::initializer_list<int> widths, const std::function<void(const std::string& name, int w)>& body) {
    for (const std::string t : {"light", "dark"}) {
      theme(d, t);
      for (int w : widths) {
        width(d, w);
        body(t + "-" + std::to_string(w), w);
      }
    }
    theme(d, "light");
    width(d, 1320);
  }

  // Reads the screenshot against `faults_of` (given the layout that the page
  // script `layout_of` answers, null when what it looks for is not there),
  // taken again while faults are found (what is painted can trail the page on
  // a busy machine); saves the last one as `name` and expects no fault.
  void expect_painted(WindowDriver& d, const std::string& layout_of, const Json& args, const std::string& name,
                      const std::function<std::vector<std::string>(const Image&, const Json&)>& faults_of, const std::string& absent) {
    std::vector<std::string> faults;
    std::string png;
    Json layout;
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    do {
      d.settle();
      layout = d.execute(kHelpers + layout_of, args);
      png = d.screenshot_png();
      const auto img = decode_png(png);
      ASSERT_TRUE(img.has_value()) << "the screenshot is no PNG the test reads";
      faults = layout.is_null() ? std::vector<std::string>{absent} : faults_of(*img, layout);
    } while (!faults.empty() && std::chrono::steady_clock::now() < give_up);
    fs::create_directories("screenshots");
    std::ofstream("screenshots/" + name + ".png", std::ios::binary) << png;
    std::string listed;
    for (const auto& f : faults) listed += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << "screenshots/" << name << ".png:" << listed << "\n  layout: " << layout.dump();
  }

  // The group menu's button inside the scope `arguments[0]` as `b`.
  static constexpr const char* kGroupButton = "const b = document.querySelector(arguments[0])?.querySelector('.tk-ddbtn'); ";

  // Opens or closes the group menu inside `scope` with a press of the mouse
  // on its button (then rests the mouse away from it); opening brings the
  // button near the window's top first, so the menu need not scroll the page.
  void press_group_button(WindowDriver& d, const std::string& scope, bool open, const std::string& name) {
    const Json where = Json::array({scope});
    const std::string button = kGroupButton;
    if (open) {
      ASSERT_TRUE(until(d, button + "if (!b) return false; window.scrollBy(0, box(b).top - 120); return true;", kLimit, where));
      d.settle();
    }
    const auto centre = [&] { return d.execute(kHelpers + button + "const r = box(b); return [r.left + r.width / 2, r.top + r.height / 2];", where); };
    ASSERT_TRUE(press_until(d, centre, button + "return b.getAttribute('aria-expanded') === '" + (open ? "true" : "false") + "';",
                            button + "return b.getAttribute('aria-expanded');", where))
        << name;
    if (open) d.move_mouse(2, 2, 100ms);
  }

  // Reads the open group menu inside `scope` against its looks; saves the
  // screenshot as `name`.
  void check_group_menu(WindowDriver& d, const std::string& scope, const std::string& name, bool right_aligned) {
    expect_painted(d, kMenuLayout, Json::array({scope}), name,
                   [&](const Image& img, const Json& layout) { return menu_faults(img, layout, right_aligned); }, "the menu is not open");
  }

  // Opens the group menu inside `scope` with the mouse, reads it and closes it
  // again by a second press on its button (a key would show the button's
  // focus ring next time).
  void look_at_group_menu(WindowDriver& d, const std::string& scope, const std::string& name, bool right_aligned) {
    ASSERT_NO_FATAL_FAILURE(press_group_button(d, scope, true, name));
    check_group_menu(d, scope, name, right_aligned);
    ASSERT_NO_FATAL_FAILURE(press_group_button(d, scope, false, name));
  }

  // Keys as WebDriver names them.
  static constexpr const char* kDown = "\xEE\x80\x95";
  static constexpr const char* kUp = "\xEE\x80\x93";
  static constexpr const char* kEscape = "\xEE\x80\x8C";

  // The key `key` pressed until the page shows `effect`, but only again while
  // `state` answers as before (a press that landed is never made twice).
  bool key_until(WindowDriver& d, const std::string& key, const std::string& effect, const std::string& state,
                 const Json& args = Json::array()) {
    const Json before = d.execute(kHelpers + state, args);
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (true) {
      d.type_keys(key);
      if (until(d, effect, kPressShows, args)) return true;
      if (d.execute(kHelpers + state, args) != before || std::chrono::steady_clock::now() > give_up) return until(d, effect, kLimit, args);
    }
  }

  // What has the focus: the focused option's text, "button" for a group
  // menu's button, else the element's tag.
  static constexpr const char* kFocus =
      "const a = document.activeElement; return a?.matches('.tk-ddopt') ? a.textContent : a?.matches('.tk-ddbtn') ? 'button' : a?.tagName ?? null;";

  // The group menu inside `scope` by keyboard: its button focused, Enter opens
  // it, the down arrow focuses its first entry, whose focus ring is read from
  // the screenshot (saved as `name`), and Escape closes it, the focus back on
  // its button.
  void look_at_focused_option(WindowDriver& d, const std::string& scope, const std::string& name) {
    const Json where = Json::array({scope});
    const std::string button = kGroupButton;
    ASSERT_TRUE(until(d, button + "if (!b) return false; window.scrollBy(0, box(b).top - 120); b.focus(); return document.activeElement === b;", kLimit, where));
    ASSERT_TRUE(key_until(d, "\n", button + "return b.getAttribute('aria-expanded') === 'true';", button + "return b.getAttribute('aria-expanded');", where))
        << name;
    ASSERT_TRUE(key_until(d, kDown, "return document.activeElement === document.querySelector(arguments[0]).querySelector('.tk-ddopt');", kFocus, where))
        << name << ": the down arrow does not focus the first option but " << d.execute(kFocus);
    expect_painted(d, kFocusedEntry, kFocusedOption, name, ring_faults, "no option has the focus");
    ASSERT_TRUE(key_until(d, kEscape, button + "return b.getAttribute('aria-expanded') === 'false';", button + "return b.getAttribute('aria-expanded');", where))
        << name;
    EXPECT_TRUE(until(d, button + "return document.activeElement === b;", kPressShows, where))
        << name << ": after Escape the focus is on " << d.execute(kFocus) << ", not on the menu's button";
  }

  // The toolbar's search field inside `scope`, read against its looks from
  // the screenshot (saved as `name`) with a query typed in it and the mouse on
  // its clear button; `narrow`: in a list container 480 px wide. Cleared
  // afterwards.
  void look_at_search(WindowDriver& d, const std::string& scope, const std::string& name, bool narrow = false) {
    const Json where = Json::array({scope});
    const std::string field = "const s = [...document.querySelector(arguments[0])?.querySelectorAll('.tk-search') ?? []].find((e) => box(e).height > 0); ";
    ASSERT_TRUE(until(d, field + "if (!s) return false; s.closest('.tk-apps').style.width = arguments[1]; window.scrollBy(0, box(s).top - 120); return true;",
                      kLimit, Json::array({scope, narrow ? "480px" : ""})));
    d.settle();
    const auto at = [&](const std::string& part) {
      return [&, part] { return d.execute(kHelpers + field + "const r = box(" + part + "); return [r.left + 24, r.top + r.height / 2];", where); };
    };
    ASSERT_TRUE(press_until(d, at("s.querySelector('input')"), field + "return document.activeElement === s.querySelector('input');",
                            "return document.activeElement?.tagName;", where))
        << name;
    ASSERT_TRUE(until(d, field + "return document.activeElement === s.querySelector('input');", kLimit, where));
    d.type_keys("а");
    ASSERT_TRUE(until(d, field + "return !!s.querySelector('.tk-clear');", kLimit, where)) << name << ": typed, no clear button shows";
    const Json clear = d.execute(kHelpers + field + "const r = box(s.querySelector('.tk-clear')); return [r.left + r.width / 2, r.top + r.height / 2];", where);
    d.move_mouse(clear[0].get<double>(), clear[1].get<double>(), 100ms);
    ASSERT_TRUE(until(d, field + "return s.querySelector('.tk-clear').matches(':hover');", kLimit, where)) << name;
    expect_painted(d, kSearchLayout, where, name, search_faults, "no search field shows");
    d.click_mouse(clear[0].get<double>(), clear[1].get<double>());
    EXPECT_TRUE(until(d, field + "return s.querySelector('input').value === '';", kLimit, where)) << name << ": the clear button leaves the query";
    d.execute(kHelpers + field + "document.activeElement?.blur(); s.closest('.tk-apps').style.width = ''; return null;", where);
    d.move_mouse(2, 2);
  }

  TempFolder root_;
  std::vector<std::string> env_;
  MakerServer server_;
  HttpsStandIn lookup_;
};

TEST_F(DemoSceneTest, WalksTheSceneOfTheDemo) {
  auto d = WindowDriver::start(fs::path(root_ / "scene" / "Zembra.app" / "tamrisk"), env_);
  // Both phones, read, and the verdicts of the lookup service.
  ASSERT_TRUE(until(*d, "return all('.tk-pside').length === 2 && all('.tk-apps .tk-card').length > 20 && !!named('.tk-sec-t', 'Нет в App Store');", 3 * kLimit))
      << text(*d);

  // Where the group menu and its button lie, for a failed check's message.
  const auto menu_boxes = [&] {
    return d->execute(kHelpers + R"(
      const menu = document.querySelector('.tk-ddmenu'), create = named('.tk-ddnew button', 'Создать');
      const r = (e) => { if (!e) return null; const b = box(e); return [b.left, b.top, b.right, b.bottom]; };
      return {menu: r(menu), create: r(create), window: [innerWidth, innerHeight],
              createText: create ? [create.scrollWidth, create.clientWidth] : null};)");
  };
  // The empty library offers a new group; its form and menu stay inside the window.
  ASSERT_TRUE(until(*d, "return page('Библиотека') && !!named('.tk-gridempty h3', 'Соберите свою библиотеку');"));
  EXPECT_TRUE(run(*d, "return named('.tk-gridempty p', 'Хранить скачанные приложения') !== undefined;"));
  in_looks(*d, {1320, 860, 760}, [&](const std::string& look, int w) {
    ASSERT_TRUE(until(*d, "if (!document.querySelector('.tk-ddnew')) { if (!document.querySelector('.tk-ddmenu')) press('.tk-ddbtn', 'Все группы'); press('.tk-ddopt.add', 'Новая группа'); } return !!document.querySelector('.tk-ddnew input');"));
    EXPECT_TRUE(until(*d, R"(
      const menu = document.querySelector('.tk-ddmenu'), form = document.querySelector('.tk-ddnew');
      const create = named('.tk-ddnew button', 'Создать');
      return inside(menu) && box(menu).right <= innerWidth - 8 && inside(form) && inside(create) && !cut(create);)"))
        << "the group menu or its form leaves the window at " << w << ": "
        << menu_boxes();
    shoot(*d, "demo-library-group-" + look);
  });
  ASSERT_TRUE(run(*d, "type(document.querySelector('.tk-ddnew input'), 'Игры'); return press('.tk-ddnew button', 'Создать');"));
  EXPECT_TRUE(until(*d, "return !document.querySelector('.tk-ddmenu') && !!named('.tk-ddbtn', 'Игры');"));

  // The transfer page at the widths where the dock and the grid meet (and
  // at 800 px, where the phones' columns are narrowest).
  ASSERT_TRUE(until(*d, "return page('Перенос') && all('.tk-apps .tk-card').length > 20;"));
  in_looks(*d, {1320, 860, 800, 760}, [&](const std::string& look, int w) {
    d->execute("window.scrollTo(0, 0); return null;");
    // The dock's bar stays one row (a stacked bar hides most of the list), and
    // while more lies below its cue shows without covering the list's buttons,
    // even with the toolbar scrolled right above the dock.
    EXPECT_TRUE(until(*d, R"(
      const bar = shown('.tk-dock .tk-bar-act'), cue = document.querySelector('.tk-cue');
      return !!bar && !!cue && box(bar).height < 120 && !cue.classList.contains('hide');)"))
        << "the dock stacks, or shows no cue, at " << w;
    d->execute(kHelpers +
               "window.scrollBy(0, box(document.querySelector('.tk-tools')).bottom - box(shown('.tk-dock .tk-bar-act')).top + 6);"
               "return null;");
    EXPECT_TRUE(until(*d, "const cue = document.querySelector('.tk-cue'); return !cue.classList.contains('hide') && !all('.tk-tools button').some((b) => meets(cue, b));"))
        << "the cue covers the list's toolbar at " << w;
    // The account badge of each phone shows anna@example.com whole; so does the plaque.
    EXPECT_TRUE(run(*d, "const b = all('.tk-pairblock .tk-aid b'); return b.length > 0 && b.every((x) => !cut(x));"))
        << "an account chip cuts its e-mail at " << w;
    // It breaks before «@» if it must, never inside a part: each part is one piece.
    EXPECT_TRUE(run(*d, R"(
      return all('.tk-pairblock .tk-aid b').every((b) => [...b.childNodes].filter((n) => n.nodeType === 3).every((t) => {
        const r = document.createRange(); r.selectNodeContents(t); return r.getClientRects().length === 1; }));)"))
        << "an account chip breaks its e-mail inside a part at " << w;
    EXPECT_TRUE(run(*d, "const b = document.querySelector('.tk-plaque b'); return !!b && b.textContent === 'anna@example.com' && !cut(b);"))
        << "the plaque cuts its e-mail at " << w;
    shoot(*d, "demo-transfer-" + look);
    // At the bottom nothing more is below: the cue goes.
    d->execute("window.scrollTo(0, document.documentElement.scrollHeight); return null;");
    EXPECT_TRUE(until(*d, "return document.querySelector('.tk-cue')?.classList.contains('hide') === true;")) << w;
    shoot(*d, "demo-transfer-bottom-" + look);
  });
  d->execute("window.scrollTo(0, 0); return null;");

  // The account menu: its rows show the address whole.
  ASSERT_TRUE(run(*d, "return press('.tk-plaque', 'anna@example.com');"));
  ASSERT_TRUE(until(*d, "return !!document.querySelector('.tk-pop .tk-accpick b');"));
  EXPECT_TRUE(run(*d, "const b = document.querySelector('.tk-pop .tk-accpick b'); return !cut(b) && inside(document.querySelector('.tk-pop'));"))
      << "the menu cuts the e-mail";
  shoot(*d, "demo-account-menu-light-1320");
  ASSERT_TRUE(run(*d, "return press('.tk-plaque', 'anna@example.com');"));
  ASSERT_TRUE(until(*d, "return !document.querySelector('.tk-pop');"));

  // Save one application to the library under the signed-in Apple ID.
  ASSERT_TRUE(until(*d, "return press('.tk-lib', 'Сохранить в библиотеку: Карты') || press('.tk-lib', 'Сохранить в библиотеку: Банк');"));
  ASSERT_TRUE(until(*d, "const c = document.querySelector('.library-account-option input'); if (!c) return false; if (!c.checked) c.click(); return c.checked;"));
  ASSERT_TRUE(until(*d, "return press('.library-dialog .primary', 'Сохранить');"));
  ASSERT_TRUE(until(*d, "return !document.querySelector('.library-dialog');"));

  // The library's Apple ID has the sidebar's avatar; a toast above the dock's text.
  ASSERT_TRUE(until(*d, "return page('Библиотека') && all('.tk-libcard').length === 1;"));
  const auto avatar = [&](const std::string& sel) {
    return d->execute(kHelpers + "const a = " + sel + "; return a ? a.textContent + '|' + a.style.getPropertyValue('--h') : null;");
  };
  ASSERT_TRUE(until(*d, "return !!named('.tk-acard', 'example.com');")) << text(*d);
  EXPECT_EQ(avatar("named('.tk-acard', 'example.com')?.querySelector('.tk-av')"), avatar("document.querySelector('.tk-plaque .tk-av')"))
      << "the library draws the signed-in Apple ID otherwise than the sidebar";
  const Json hue = d->execute("return document.querySelector('.tk-plaque .tk-av').style.getPropertyValue('--h');");
  ASSERT_TRUE(until(*d, "return press('.tk-ddbtn', '') && press('.tk-ddopt', 'Все группы');"));
  ASSERT_TRUE(until(*d, "all('.tk-libcard .tk-hit')[0].click(); return !!shown('.tk-dock .tk-dtxt');"));
  in_looks(*d, {1320, 860, 760}, [&](const std::string& look, int w) {
    const std::string name = "Группа " + look;
    ASSERT_TRUE(until(*d, "if (!document.querySelector('.tk-ddmenu')) press('.tk-ddbtn', ''); return press('.tk-ddopt.add', 'Новая группа');"));
    ASSERT_TRUE(until(*d, "const i = document.querySelector('.tk-ddnew input'); if (!i) return false; type(i, arguments[0]); return true;", kLimit,
                      Json::array({name})));
    // Beside the search and the chips the menu opens near the right edge: it stays inside, whole.
    EXPECT_TRUE(until(*d, R"(
      const menu = document.querySelector('.tk-ddmenu'), create = named('.tk-ddnew button', 'Создать');
      return inside(menu) && box(menu).right <= innerWidth - 8 && inside(create) && !cut(create);)"))
        << "the group menu or its form leaves the window at " << w << ": "
        << menu_boxes();
    shoot(*d, "demo-library-menu-" + look);
    ASSERT_TRUE(until(*d, "return press('.tk-ddnew button', 'Создать');"));
    EXPECT_TRUE(until(*d, R"(
      const toast = document.querySelector('.tk-toast'), say = shown('.tk-dock .tk-dtxt');
      return !!toast && toast.textContent.includes(arguments[0]) && !!say && !meets(toast, say) && inside(toast);)", kLimit, Json::array({name})))
        << "the toast covers the dock's text at " << w;
    shoot(*d, "demo-library-toast-" + look);
  });
  width(*d, 1320);
  ASSERT_TRUE(run(*d, "return press('.tk-dock .tk-dbtn', 'Снять выбор');"));
  ASSERT_TRUE(run(*d, "return press('.tk-plaque', 'anna@example.com');"));
  ASSERT_TRUE(until(*d, "return press('.tk-exit', 'Выйти из anna@example.com');")) << text(*d);
  ASSERT_TRUE(until(*d, "return press('.tk-confirm .tk-mbtn.danger', 'Выйти');"));
  ASSERT_TRUE(until(*d, "return !!document.querySelector('.tk-plaque.empty') && named('.tk-acard', 'example.com')?.textContent.includes('не в аккаунте');"))
      << text(*d);
  // Signed out, the same account keeps its colour (its letters are the masked label's).
  EXPECT_EQ(d->execute(kHelpers + "return named('.tk-acard', 'example.com').querySelector('.tk-av').style.getPropertyValue('--h');"), hue)
      << "the Apple ID changed its colour when it was signed out";

  // The catalog: a check asked for while signed out opens the sign-in, typed
  // with real keys right after each Enter, and goes on afterwards.
  ASSERT_TRUE(until(*d, "return press('[role=tab]', 'Каталог') && all('.tk-libcard').length === 12;")) << text(*d);
  EXPECT_TRUE(run(*d, "return all('.tk-cchk').every((c) => getComputedStyle(c).fontSize === '11px');")) << "the check chips lost their type";
  EXPECT_TRUE(run(*d, "return all('.tk-libcard .tk-nm').every((n) => { const r = document.createRange(); r.selectNodeContents(n.firstChild);"
                      "return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size === 1; });"))
      << "a short name wraps";
  ASSERT_TRUE(run(*d, "return press('.tk-cchk', 'Проверить доступность: ' + document.querySelector('.tk-libcard .tk-nm').firstChild.textContent.trim());"));
  ASSERT_TRUE(until(*d, "const i = document.getElementById('apple-auth-input'); return !!i && document.activeElement === i;"));
  d->execute("document.getElementById('apple-auth-input').value = ''; return null;");
  d->type_keys("anna@example.com\n");
  ASSERT_TRUE(until(*d, "const i = document.getElementById('apple-auth-input'); return !!i && i.type === 'password' && document.activeElement === i;"));
  d->type_keys("secret");
  EXPECT_TRUE(until(*d, "const i = document.getElementById('apple-auth-input'); return !!i && i.type === 'password' && i.value === 'secret';"))
      << "keys typed right after Enter were lost: " << d->execute("return document.getElementById('apple-auth-input')?.value ?? null;").dump();
  d->type_keys("\n");
  // The code's field takes keys once it has the focus (a busy machine can paint
  // the step first).
  ASSERT_TRUE(until(*d, "const l = document.querySelector(\"label[for='apple-auth-input']\"), i = document.getElementById('apple-auth-input');"
                        "return !!l && l.textContent === 'Код из 6 цифр' && !!i && document.activeElement === i;", 60s)) << text(*d);
  d->type_keys("000000");
  ASSERT_TRUE(until(*d, "const i = document.getElementById('apple-auth-input'); return !!i && i.value === '000000';"))
      << "the typed code was lost: " << d->execute("return document.getElementById('apple-auth-input')?.value ?? null;").dump();
  d->type_keys("\n");
  ASSERT_TRUE(until(*d, "return !!named('#apple-auth-title', 'Код не подошёл');", 60s)) << text(*d);
  in_looks(*d, {1320, 860, 760}, [&](const std::string& look, int w) {
    EXPECT_TRUE(run(*d, R"(
      const cancel = named('.apple-auth-dialog button', 'Отмена'), retry = named('.apple-auth-dialog button', 'Попробовать снова');
      const note = document.querySelector('.apple-auth-dialog .apple-auth-privacy');
      return !!cancel && !!retry && Math.abs(box(cancel).top - box(retry).top) < 1 && Math.abs(box(cancel).height - box(retry).height) < 1 &&
        !meets(note, cancel) && !cut(note) && inside(retry);)"))
        << "the wrong-code buttons are not on one row at " << w;
    shoot(*d, "demo-signin-code-wrong-" + look);
  });
  ASSERT_TRUE(run(*d, "return press('.apple-auth-dialog button', 'Попробовать снова');"));
  ASSERT_TRUE(until(*d, "const i = document.getElementById('apple-auth-input'); return !!i && i.type === 'password' && document.activeElement === i;"));
  d->type_keys("secret\n");
  ASSERT_TRUE(until(*d, "const l = document.querySelector(\"label[for='apple-auth-input']\"); return !!l && l.textContent === 'Код из 6 цифр' && document.activeElement?.id === 'apple-auth-input';", 60s));
  d->type_keys("123456\n");
  EXPECT_TRUE(until(*d, "return !document.querySelector('.apple-auth-dialog') && !document.querySelector('.tk-plaque.empty');", 60s)) << text(*d);
  // The check asked for before the sign-in went on by itself.
  EXPECT_TRUE(until(*d, "return all('.tk-libcard .tk-tag.ok').length === 1;", 60s)) << text(*d);

  // An unanswered check: its verdict in words above "Проверить снова", inside
  // the card. The demo's store holds every application of the catalog; this
  // one is taken out of it for the check.
  {
    const fs::path file = root_ / "scene" / "store" / "store.json";
    Json store = Json::parse(read_file(file));
    auto& apps = store["apps"];
    apps.erase(std::remove_if(apps.begin(), apps.end(), [](const Json& a) { return a["id"] == "1002"; }), apps.end());
    write_file(file, store.dump());
  }
  ASSERT_TRUE(until(*d, "return press('.tk-cchk', 'Проверить доступность: Приложение 2');"));
  EXPECT_TRUE(until(*d, R"(
    const c = all('.tk-libcard').find((x) => x.classList.contains('rechk'));
    if (!c) return false;
    const chip = c.querySelector('.tk-cchk'), tag = c.querySelector('.tk-st');
    const cb = box(c), kb = box(chip);
    return getComputedStyle(tag).visibility === 'visible' && tag.textContent.includes('Не проверено') && !meets(tag, chip) &&
      kb.left - cb.left >= 8 && cb.right - kb.right >= 8;)", 60s))
      << "no verdict in words, or the chip touches the card's edges: " << text(*d);
  in_looks(*d, {1320}, [&](const std::string& look, int) {
    d->execute("document.querySelector('.tk-libcard.rechk').scrollIntoView({ block: 'center' }); return null;");
    shoot(*d, "demo-catalog-check-" + look);
  });

  // The selection's dock leaves the last row of cards in view.
  in_looks(*d, {1320, 860, 760}, [&](const std::string& look, int w) {
    d->execute("window.scrollTo(0, document.documentElement.scrollHeight); return null;");
    EXPECT_TRUE(until(*d, R"(
      const bar = shown('.tk-dock .tk-bar-act'), cards = all('.tk-libcard');
      return !!bar && cards.length > 0 && box(cards[cards.length - 1]).bottom <= box(bar).top;)"))
        << "the dock hides the last row at " << w;
    shoot(*d, "demo-catalog-" + look);
  });

  // «Установить» takes the catalog's choice to the transfer page: the start
  // bar's title, button and lines all speak of that choice.
  ASSERT_TRUE(until(*d, "const c = all('.tk-libcard').find((x) => x.querySelector('.tk-nm')?.firstChild.textContent.trim() === 'Приложение 4');"
                        "const b = c?.querySelector('.tk-hit'); if (!b) return false; if (b.getAttribute('aria-pressed') !== 'true') b.click();"
                        "return b.getAttribute('aria-pressed') === 'true';"));
  const Json chosen = d->execute(kHelpers + "return Number(shown('.tk-dock .tk-dbtn.primary .tk-cnt')?.textContent);");
  const auto letter_hue = [&](const std::string& cards) {
    return d->execute(kHelpers + "const c = all(arguments[0]).find((x) => x.querySelector('.tk-nm')?.firstChild.textContent.trim() === 'Приложение 4');"
                                 "return c?.querySelector('.tk-ic')?.style.getPropertyValue('--h') ?? null;", Json::array({cards}));
  };
  const Json catalog_hue = letter_hue(".tk-libcard");
  ASSERT_TRUE(chosen.is_number() && chosen.get<int>() >= 2) << chosen.dump();
  ASSERT_TRUE(until(*d, "return press('.tk-dock .tk-dbtn.primary', 'Установить');"));
  EXPECT_TRUE(until(*d, R"(
    const dock = shown('.tk-dock .tk-bar-act'), n = String(arguments[0]);
    return !!dock && dock.querySelector('.tk-dsay b')?.textContent.startsWith('Выбрано ' + n + ' из ') &&
      dock.querySelector('.tk-dbtn.primary .tk-cnt')?.textContent === n;)", kLimit, Json::array({chosen})))
      << text(*d);
  // One application, one colour: its letter icon as the catalog drew it.
  EXPECT_TRUE(catalog_hue.is_string() && !catalog_hue.get<std::string>().empty()) << catalog_hue.dump();
  EXPECT_EQ(letter_hue(".tk-apps .tk-card"), catalog_hue) << "the catalog's application changed its colour on the transfer page";
  in_looks(*d, {1320}, [&](const std::string& look, int) { shoot(*d, "demo-catalog-install-" + look); });

  // Settings: no promise of updates in a build without an update key; Apple ID everywhere.
  ASSERT_TRUE(run(*d, "return press('.tk-iconbtn', 'Настройки');"));
  ASSERT_TRUE(until(*d, "return !!named('h2', 'О приложении');"));
  EXPECT_TRUE(run(*d, "return !document.body.innerText.includes('Новые версии') && !document.body.innerText.includes('Apple Account') && "
                      "document.querySelector('.app-footnote').textContent.includes('Apple ID');"))
      << text(*d);
  in_looks(*d, {1320, 860, 760}, [&](const std::string& look, int) { shoot(*d, "demo-settings-" + look); });
}

// The catalog's «Установить» hands its choice to the transfer page, whose
// wrapper turns from hidden to shown just before its start dock changes to
// that choice: what the window paints is that dock, the same as the dock
// drawn afresh, not the one the page showed before the library. Every press
// is the mouse's, as a person's.
TEST_F(DemoSceneTest, CatalogHandOverPaintsTheStartDockOfTheChoice) {
  auto d = WindowDriver::start(fs::path(root_ / "scene" / "Zembra.app" / "tamrisk"), env_);
  ASSERT_TRUE(until(*d, "return all('.tk-pside').length === 2 && all('.tk-apps .tk-card').length > 20 && !!named('.tk-sec-t', 'Нет в App Store');", 3 * kLimit))
      << text(*d);
  // The dock taken off the page and put back: drawn anew from its state.
  const auto redraw_dock = [&] {
    d->execute_async(R"(
      const done = arguments[0], dock = [...document.querySelectorAll('.tk-dock')].find((e) => e.getBoundingClientRect().height > 0), y = scrollY;
      dock.style.display = 'none';
      requestAnimationFrame(() => requestAnimationFrame(() => {
        dock.style.display = '';
        scrollTo(0, y);
        requestAnimationFrame(() => requestAnimationFrame(() => done(null)));
      }));)");
    d->settle();
  };
  // The stale dock was seen in most hand-overs, not in all: several, each
  // with another choice.
  const std::vector<std::vector<std::string>> rounds = {{"Приложение 4", "Приложение 5"}, {"Приложение 7"}, {"Приложение 0", "Приложение 3", "Приложение 9"},
                                                         {"Приложение 6"}, {"Приложение 8", "Приложение 10"}, {"Приложение 11"}};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const auto& names = rounds[round];
    const std::string nav = "return all('.tk-nav button').map((b) => b.className);";
    ASSERT_TRUE(press_mouse(*d, "return named('.tk-nav button', 'Библиотека');",
                            "return named('.tk-nav button', 'Библиотека').classList.contains('on');", nav))
        << text(*d);
    ASSERT_TRUE(press_mouse(*d, "return named('[role=tab]', 'Каталог');", "return named('[role=tab]', 'Каталог').getAttribute('aria-selected') === 'true';",
                            "return all('[role=tab]').map((t) => t.getAttribute('aria-selected'));"))
        << text(*d);
    ASSERT_TRUE(until(*d, "return all('.tk-libcard').length === 12;")) << text(*d);
    for (const auto& name : names) {
      const std::string card = "const c = all('.tk-libcard').find((x) => x.querySelector('.tk-nm')?.firstChild.textContent.trim() === arguments[0]); ";
      ASSERT_TRUE(press_mouse(*d, card + "return c?.querySelector('.tk-hit');",
                              card + "return c.querySelector('.tk-hit').getAttribute('aria-pressed') === 'true';",
                              "return all('.tk-libcard .tk-hit').map((b) => b.getAttribute('aria-pressed'));", Json::array({name})))
          << name;
    }
    // The page's state is the choice (the mouse rests where it pressed).
    const std::string n = std::to_string(names.size());
    ASSERT_TRUE(press_mouse(*d, "return named('.tk-dock .tk-dbtn.primary', 'Установить');", R"(
      const dock = shown('.tk-dock .tk-bar-act');
      return !!dock && dock.querySelector('.tk-dsay b')?.textContent.startsWith('Выбрано ' + arguments[0] + ' из ') &&
        dock.querySelector('.tk-dbtn.primary .tk-cnt')?.textContent === arguments[0];)",
                            "return [all('.tk-nav button').map((b) => b.className), shown('.tk-dock .tk-bar-act')?.textContent ?? null];", Json::array({n})))
        << text(*d);
    // What the window paints once it has caught up with the page, then the
    // dock drawn anew: the same. A dock painted stale stays so until redrawn.
    const std::string shot = "demo-handover-" + std::to_string(round + 1);
    const auto where = areas(*d, "return [shown('.tk-dock .tk-dtxt'), shown('.tk-dock .tk-dbtn.primary')];");
    const std::string painted_png = steady_shot(*d, where);
    redraw_dock();
    const std::string drawn_png = steady_shot(*d, where);
    std::filesystem::create_directories("screenshots");
    std::ofstream("screenshots/" + shot + "-painted.png", std::ios::binary) << painted_png;
    std::ofstream("screenshots/" + shot + "-redrawn.png", std::ios::binary) << drawn_png;
    const auto painted = decode_png(painted_png), drawn = decode_png(drawn_png);
    ASSERT_TRUE(painted && drawn) << "the screenshot is no PNG the test reads";
    // A tolerance that leaves out the hover tint of the button under the mouse.
    EXPECT_EQ(differing_pixels(*painted, *drawn, where[0], 48), 0u)
        << shot << ": the dock's text is painted otherwise than its state (screenshots/" << shot << "-painted.png, -redrawn.png)";
    EXPECT_EQ(differing_pixels(*painted, *drawn, where[1], 48), 0u)
        << shot << ": the start button is painted otherwise than its state (screenshots/" << shot << "-painted.png, -redrawn.png)";
  }
  d->move_mouse(5, 5);
  in_looks(*d, {1320, 860, 760}, [&](const std::string& look, int) { shoot(*d, "demo-handover-" + look); });
}

// The library picker of the transfer page: its sticky bar stays over the
// list, painted and hit, however the cards under the mouse rise and tilt: the
// press meant for «Добавить» after pointing at a card the bar covers adds the
// choice and closes the dialog.
TEST_F(DemoSceneTest, LibraryPickerBarStaysOverTheCardsAndTakesItsClicks) {
  Json apps = Json::array();
  for (int i = 1; i <= 24; ++i)
    apps.push_back({{"bundleId", "com.example.lib" + std::to_string(i)}, {"name", "Библ " + std::to_string(i)}, {"version", "1.0"},
                    {"appStoreId", std::to_string(7000 + i)}, {"icon", nullptr}, {"accounts", Json::array()}, {"groupId", nullptr},
                    {"savedAt", "2024-03-01T10:00:00.000Z"}, {"updatedAt", "2024-03-01T10:00:00.000Z"}, {"source", "manual"},
                    {"lastInstalledAt", nullptr}, {"versions", Json::array()}});
  write_file(root_ / "scene" / "data" / "app.tamrisk.desktop" / "Library" / "library.json",
             Json{{"schemaVersion", 1}, {"groups", Json::array()}, {"apps", apps}}.dump(), fs::perms(0600));
  auto d = WindowDriver::start(fs::path(root_ / "scene" / "Zembra.app" / "tamrisk"), env_);
  ASSERT_TRUE(until(*d, "return all('.tk-pside').length === 2 && all('.tk-apps .tk-card').length > 20;", 3 * kLimit)) << text(*d);
  const std::string bar = "document.querySelector('.library-dialog .tk-pickbar')";
  int picked = 0;
  in_looks(*d, {1320, 760}, [&](const std::string& look, int w) {
    d->execute("window.scrollTo(0, 0); return null;");
    const std::string dialog = "return !!document.querySelector('.library-dialog');";
    ASSERT_TRUE(press_mouse(*d, "return named('.tk-apps .tk-lnk', 'Добавить из библиотеки');",
                            "return all('.library-dialog .tk-libcard').length === 24;", dialog))
        << text(*d);
    // One application ticked; the bar offers «Добавить 1».
    const std::string name = "Библ " + std::to_string(++picked);
    const std::string card = "const c = all('.library-dialog .tk-libcard').find((x) => x.querySelector('.tk-nm')?.textContent === arguments[0]); ";
    ASSERT_TRUE(press_mouse(*d, card + "return c?.querySelector('.tk-hit');", "return " + bar + "?.textContent.includes('Отмечено 1');",
                            "return all('.library-dialog .tk-libcard .tk-hit').map((b) => b.getAttribute('aria-pressed'));", Json::array({name})));
    // A card of a lower row that reaches under «Добавить» (the list scrolled
    // a little when none does yet).
    const std::string under = "const b = box(" + bar + "), k = box(named('.library-dialog .tk-pickbar .tk-dbtn', 'Добавить')); "
                              "const c = all('.library-dialog .tk-libcard').find((x) => { const r = box(x); "
                              "return r.top < b.top - 40 && r.bottom > k.bottom + 4 && r.left < k.right - 20 && r.right > k.left + 20; }); "
                              "const x = c ? (Math.max(box(c).left, k.left) + Math.min(box(c).right, k.right)) / 2 : 0; ";
    ASSERT_TRUE(until(*d, under + "if (!c) document.querySelector('.library-dialog').scrollBy(0, 30); return !!c;")) << "no card reaches under the bar at " << w;
    const Json point = d->execute(kHelpers + under + "return [x, (box(c).top + b.top) / 2, c.querySelector('.tk-nm').textContent, k.top + k.height / 2];");
    const Json button = Json::array({point[0], point[3]});
    // The bar as painted with the mouse away from the cards, then with the
    // mouse on the card that reaches under it: the same. On a busy machine
    // what is painted can trail the page by seconds (the bar's «Отмечено 1»
    // painted up to 5 s after the tick at load 15, with nothing else going
    // on), so the pair is taken again until the card's hover is painted (its
    // part above the bar changed) and the bar agrees with itself; a card
    // painted over the bar never lets it agree.
    const auto bar_area = areas(*d, "return [" + bar + "];");
    const Json above = d->execute(kHelpers + under + "const r = box(c); return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.floor(b.top - r.top) - 2];");
    const Area card_area{above[0].get<int>(), above[1].get<int>(), above[2].get<int>(), above[3].get<int>()};
    std::string alone_png, hovered_png;
    std::size_t differ = 0;
    bool hover_painted = false;
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    do {
      d->move_mouse(5, 5);
      d->settle();
      alone_png = d->screenshot_png();
      d->move_mouse(point[0].get<double>(), point[1].get<double>(), 150ms);
      ASSERT_TRUE(until(*d, under + "return c.matches(':hover');"));
      d->settle();
      hovered_png = d->screenshot_png();
      const auto alone = decode_png(alone_png), hovered = decode_png(hovered_png);
      ASSERT_TRUE(alone && hovered);
      hover_painted = differing_pixels(*alone, *hovered, card_area) > 0;
      differ = differing_pixels(*alone, *hovered, bar_area[0]);
    } while (!(hover_painted && differ == 0) && std::chrono::steady_clock::now() < give_up);
    shoot(*d, "demo-picker-hover-" + look);
    EXPECT_TRUE(hover_painted) << "the card under the mouse was never painted as pointed at, at " << w;
    EXPECT_EQ(differ, 0u) << "a card under the mouse is painted over the picker's bar at " << w << " (the two shots: screenshots/demo-picker-compared-*)";
    if (differ != 0) {
      std::ofstream("screenshots/demo-picker-compared-alone-" + look + ".png", std::ios::binary) << alone_png;
      std::ofstream("screenshots/demo-picker-compared-hovered-" + look + ".png", std::ios::binary) << hovered_png;
    }
    // Down onto «Добавить», the mouse never lifted from the window: the press adds.
    d->click_mouse(button[0].get<double>(), button[1].get<double>(), 300ms);
    EXPECT_TRUE(until(*d, "return !document.querySelector('.library-dialog');"))
        << "the press on «Добавить» did not add at " << w << ": " << d->execute(kHelpers + "return " + bar + "?.textContent ?? null;").dump();
    // The transfer list (not the dialog's) has the application ticked, not the card pointed at.
    const std::string listed = "return all('.tk-apps .tk-card .tk-nm').some((n) => !n.closest('.library-dialog') && n.textContent === arguments[0]);";
    EXPECT_TRUE(until(*d, listed, kLimit, Json::array({name})));
    EXPECT_FALSE(run(*d, listed, Json::array({point[2]}))) << point[2] << " went over instead at " << w;
    EXPECT_FALSE(run(*d, card + "return c?.querySelector('.tk-hit').getAttribute('aria-pressed') === 'true';", Json::array({point[2]})))
        << point[2] << " was ticked by the press on «Добавить» at " << w;
    if (d->execute(dialog) == true) {
      ASSERT_TRUE(press_mouse(*d, "return named('.library-dialog .icon-button', 'Закрыть');", "return !document.querySelector('.library-dialog');", dialog));
    }
  });
}

// Ticking the first application of the transfer list leaves every card where
// it stands: the second press, aimed where the second card was, ticks it.
TEST_F(DemoSceneTest, TickingKeepsTheCardsWhereTheyStand) {
  auto d = WindowDriver::start(fs::path(root_ / "scene" / "Zembra.app" / "tamrisk"), env_);
  ASSERT_TRUE(until(*d, "return all('.tk-pside').length === 2 && all('.tk-apps .tk-card').length > 20 && !!named('.tk-sec-t', 'Нет в App Store');", 3 * kLimit))
      << text(*d);
  in_looks(*d, {1320, 860, 800, 760}, [&](const std::string& look, int w) {
    // Nothing ticked, the list at the top of the window.
    ASSERT_TRUE(until(*d, "all('.tk-apps .tk-card.sel .tk-hit').forEach((b) => b.click()); return !document.querySelector('.tk-apps .tk-card.sel');"));
    d->execute("window.scrollTo(0, 0); return null;");
    ASSERT_TRUE(until(*d, "const c = all('.tk-apps .tk-card'); c[0].scrollIntoView({ block: 'center' }); return box(c[1]).bottom < box(shown('.tk-dock .tk-bar-act')).top;"));
    d->settle();
    const std::string cards = "return all('.tk-apps .tk-card').slice(0, 2)";
    const Json before = d->execute(kHelpers + cards + ".map((c) => { const r = box(c); return [r.left + r.width / 2, r.top + r.height / 2, c.querySelector('.tk-nm').textContent]; });");
    const Json places = d->execute(kHelpers + "return all('.tk-apps .tk-card').map((c) => Math.round(box(c).top));");
    shoot(*d, "demo-unticked-" + look);
    const std::string ticked = "return all('.tk-apps .tk-card.sel').map((c) => c.querySelector('.tk-nm').textContent);";
    const auto at = [&](int card) { return [&, card] { return Json::array({before[card][0], before[card][1]}); }; };
    ASSERT_TRUE(press_until(*d, at(0), "return all('.tk-apps .tk-card.sel').length === 1;", ticked))
        << "the first press ticked nothing at " << w << ": " << d->execute(kHelpers + ticked).dump();
    // Measured with the mouse away: a card under it tilts and rises a little.
    d->move_mouse(5, 5);
    d->settle();
    EXPECT_EQ(d->execute(kHelpers + "return all('.tk-apps .tk-card').map((c) => Math.round(box(c).top));"), places)
        << "the cards moved when the first was ticked at " << w;
    // The user's next press, where the second card stood.
    EXPECT_TRUE(press_until(*d, at(1), "return all('.tk-apps .tk-card.sel').map((c) => c.querySelector('.tk-nm').textContent).join('|') === arguments[0];",
                            ticked, Json::array({before[0][2].get<std::string>() + "|" + before[1][2].get<std::string>()})))
        << "the second press ticked something else at " << w << ": " << d->execute(kHelpers + ticked).dump();
    d->move_mouse(5, 5);
    shoot(*d, "demo-ticked-" + look);
  });
}

// An application of another Apple ID ticked by the user on the old phone:
// carried over when that phone is unplugged, unticked when it comes back (a
// new pair), and never ticked again when a third phone takes its place.
TEST_F(DemoSceneTest, AnotherAppleIdIsTickedOnlyByTheUserAsPhonesChange) {
  const fs::path scene = root_ / "scene";
  const std::string old_id = "00008030-00AA11BB22CC33DD", new_id = "00008140-00EE44FF55AA66BB", third_id = "00008120-00DD11EE22FF33AA";
  // The third phone: the old one's applications of the first Apple ID only.
  write_file(scene / "phones" / (third_id + ".plist"),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>DeviceName</key><string>Третий iPhone</string>"
             "<key>ProductType</key><string>iPhone15,2</string><key>ProductVersion</key><string>18.2</string></dict></plist>\n");
  std::string third;
  for (const auto& line : lines(read_file(scene / "apps" / (old_id + ".xml"))))
    if (line.find("bank.service@example.com") == std::string::npos) third += line + "\n";
  write_file(scene / "apps" / (third_id + ".xml"), third);
  auto d = WindowDriver::start(fs::path(scene / "Zembra.app" / "tamrisk"), env_);
  const auto plugged = [&](const std::vector<std::string>& ids) {
    std::string text;
    for (const auto& id : ids) text += id + "\n";
    write_file(scene / "ids", text);
    d->execute("window.__TAMRISK__.invoke('shell_test_emit', { event: 'device-connection-changed' }); return null;");
  };
  const std::string pharmacy = "const c = all('.tk-apps .tk-card').find((x) => x.querySelector('.tk-nm')?.textContent === 'Аптека'); ";
  const auto ticked = [&] { return d->execute(kHelpers + pharmacy + "return c ? c.classList.contains('sel') : null;"); };
  const std::string pair = "return all('.tk-pside').length === 2 && all('.tk-pside')[0].textContent.includes(arguments[0]) && !!named('.tk-sec-t', 'Нет в App Store');";
  ASSERT_TRUE(until(*d, pair, 3 * kLimit, Json::array({"iPhone 13"}))) << text(*d);
  ASSERT_EQ(ticked(), false) << "an application of another Apple ID was ticked by default";
  ASSERT_TRUE(press_mouse(*d, pharmacy + "return c?.querySelector('.tk-hit');", pharmacy + "return c.classList.contains('sel');",
                          "return all('.tk-apps .tk-card.sel').map((c) => c.querySelector('.tk-nm').textContent);"));
  shoot(*d, "demo-other-id-ticked-light-1320");

  // The old phone is unplugged: the choice is carried over.
  plugged({new_id});
  ASSERT_TRUE(until(*d, "return all('.tk-pside').length === 0 && document.body.innerText.includes('iPhone 17') && !document.body.innerText.includes('iPhone 13');"))
      << text(*d);
  EXPECT_TRUE(until(*d, pharmacy + "return !!c && c.classList.contains('sel');")) << "the carried choice was lost: " << text(*d);
  shoot(*d, "demo-other-id-unplugged-light-1320");

  // It comes back: a new pair, the defaults again.
  plugged({old_id, new_id});
  ASSERT_TRUE(until(*d, pair, 2 * kLimit, Json::array({"iPhone 13"}))) << text(*d);
  EXPECT_TRUE(until(*d, pharmacy + "return !!c && !c.classList.contains('sel');")) << text(*d);

  // A third phone in its place: the application stays on the list, unticked.
  plugged({new_id, third_id});
  ASSERT_TRUE(until(*d, pair, 2 * kLimit, Json::array({"iPhone 14 Pro"}))) << text(*d);
  EXPECT_TRUE(until(*d, pharmacy + "return !!c;")) << text(*d);
  EXPECT_EQ(ticked(), false) << "the application of another Apple ID was ticked without the user";
  EXPECT_TRUE(run(*d, "return !shown('.tk-dock .tk-bar-act').textContent.includes('bank');"))
      << "the dock asks for the second Apple ID: " << d->execute(kHelpers + "return shown('.tk-dock .tk-bar-act').textContent;").dump();
  in_looks(*d, {1320, 860, 800, 760}, [&](const std::string& look, int) {
    d->execute(kHelpers + pharmacy + "c.scrollIntoView({ block: 'center' }); return null;");
    shoot(*d, "demo-other-id-third-" + look);
  });
}

// The lists' toolbar as painted, light and dark, in the widest window and in
// the narrowest (760 px: the window is not made narrower).
//
// The search field of the library, the catalog and the transfer page: 44 px
// high, 300 to 440 px wide (no upper limit for the transfer page's grouped
// list), with its padding, corners, panel, muted icon and 14 px text, its
// 32 px clear button filled --tk-panel2 under the mouse, and with the focus in
// it an accent border and a 3 px accent ring at 18 %; in a list container
// 520 px wide or less it takes a row of its own.
//
// The library's group menu, open, on the library page and in the transfer
// page's library picker: the chosen group has an accent check beside it; the
// menu lies under its button, left-aligned, but in a container 700 px wide or
// less (the picker's in the narrow window) it opens leftwards from the
// button's right edge; always inside the window, and the picker never scrolls
// sideways because of it, also when the window widens while it is open. By
// keyboard an option with the focus shows the 2 px accent ring, the arrows
// move between the entries and wrap, and Enter or Escape leave the focus on
// the menu's button.
TEST_F(DemoSceneTest, ToolbarAndGroupMenuAsPainted) {
  Json apps = Json::array();
  for (const auto& [bundle, name, group] : std::vector<std::array<const char*, 3>>{
           {"ru.demo.mail", "Почта", "g-work"}, {"ru.demo.maps", "Карты", "g-work"}, {"ru.demo.chess", "Шахматы", "g-games"}, {"ru.demo.notes", "Заметки", ""}})
    apps.push_back({{"bundleId", bundle}, {"name", name}, {"version", "1.0"}, {"appStoreId", nullptr}, {"icon", nullptr},
                    {"accounts", Json::array()}, {"groupId", *group ? Json(group) : Json(nullptr)}, {"savedAt", "2024-03-01T10:00:00.000Z"},
                    {"updatedAt", "2024-03-01T10:00:00.000Z"}, {"source", "manual"}, {"lastInstalledAt", nullptr}, {"versions", Json::array()}});
  const Json groups = Json::array({Json{{"id", "g-work"}, {"name", "Работа"}}, Json{{"id", "g-games"}, {"name", "Игры"}}});
  write_file(root_ / "scene" / "data" / "app.tamrisk.desktop" / "Library" / "library.json",
             Json{{"schemaVersion", 1}, {"groups", groups}, {"apps", apps}}.dump(), fs::perms(0600));
  auto d = WindowDriver::start(fs::path(root_ / "scene" / "Zembra.app" / "tamrisk"), env_);
  ASSERT_TRUE(until(*d, "return all('.tk-pside').length === 2 && all('.tk-apps .tk-card').length > 20;", 3 * kLimit)) << text(*d);
  const std::string choose = "const s = document.querySelector(arguments[0]); if (!s) return false; "
                             "if (!s.querySelector('.tk-ddmenu')) s.querySelector('.tk-ddbtn').click(); "
                             "const o = [...s.querySelectorAll('.tk-ddopt')].find((x) => x.textContent.includes('Работа')); if (o) o.click(); "
                             "return s.querySelector('.tk-ddbtn').textContent.includes('Работа') && !s.querySelector('.tk-ddmenu');";

  // The library page: its container is wider than 700 px even in the narrowest window.
  ASSERT_TRUE(until(*d, "return page('Библиотека') && all('.tk-libcard').length === 4;")) << text(*d);
  ASSERT_TRUE(until(*d, choose, kLimit, Json::array({".tk-libpage"})));
  in_looks(*d, {1320, 760}, [&](const std::string& look, int w) {
    look_at_group_menu(*d, ".tk-libpage", "demo-group-menu-library-" + look, false);
    look_at_focused_option(*d, ".tk-libpage", "demo-group-menu-keys-" + look);
    look_at_search(*d, ".tk-libpage", "demo-search-library-" + look);
    if (w == 1320) look_at_search(*d, ".tk-libpage", "demo-search-library-" + look + "-list480", true);
  });

  // Through the group menu by keys alone: the arrows move between its
  // entries and wrap at both ends; Enter chooses and the focus stays on the
  // button, which the Enter does not press again.
  {
    const Json where = Json::array({".tk-libpage"});
    const std::string button = kGroupButton;
    const std::string expanded = button + "return b.getAttribute('aria-expanded');";
    const auto focus_is = [&](const std::string& text) { return "return (() => { " + std::string(kFocus) + " })() === " + Json(text).dump() + ";"; };
    ASSERT_TRUE(until(*d, button + "b.focus(); return document.activeElement === b;", kLimit, where));
    ASSERT_TRUE(key_until(*d, "\n", button + "return b.getAttribute('aria-expanded') === 'true';", expanded, where));
    const Json entries = d->execute("return [...document.querySelectorAll('.tk-libpage .tk-ddmenu .tk-ddopt')].map((o) => o.textContent);");
    ASSERT_EQ(entries, Json::array({"Все группы 4", "Работа 2", "Игры 1", "Без группы 1", "Новая группа"}));
    for (const auto& [key, to] : std::vector<std::pair<std::string, std::string>>{
             {kDown, "Все группы 4"}, {kUp, "Новая группа"}, {kDown, "Все группы 4"}, {kDown, "Работа 2"}, {kDown, "Игры 1"}}) {
      ASSERT_TRUE(key_until(*d, key, focus_is(to), kFocus)) << "the focus is on " << d->execute(kFocus) << ", not on " << to;
    }
    ASSERT_TRUE(key_until(*d, "\n", button + "return b.textContent.includes('Игры');", expanded, where));
    EXPECT_TRUE(until(*d, button + "return b.getAttribute('aria-expanded') === 'false' && document.activeElement === b;", kPressShows, where))
        << "after Enter on an option: " << d->execute(kHelpers + expanded, where) << ", the focus on " << d->execute(kFocus);
    // Chosen as the user would with the mouse again, for the rest.
    ASSERT_TRUE(until(*d, choose, kLimit, where));
  }

  // The catalog tab's search field.
  ASSERT_TRUE(until(*d, "return press('[role=tab]', 'Каталог') && all('.tk-libcard').length === 12;")) << text(*d);
  in_looks(*d, {1320, 760}, [&](const std::string& look, int w) {
    look_at_search(*d, ".tk-libpage", "demo-search-catalog-" + look);
    if (w == 1320) look_at_search(*d, ".tk-libpage", "demo-search-catalog-" + look + "-list480", true);
  });

  // The transfer page's (its list grouped).
  const std::string transfer = "section.tk-apps[aria-label='Приложения']";
  ASSERT_TRUE(until(*d, "return page('Перенос') && all('.tk-apps .tk-card').length > 20 && !!document.querySelector('.tk-tools.grouped');"));
  in_looks(*d, {1320, 760}, [&](const std::string& look, int w) {
    look_at_search(*d, transfer, "demo-search-transfer-" + look);
    if (w == 1320) look_at_search(*d, transfer, "demo-search-transfer-" + look + "-list480", true);
  });

  // The account menu by keys alone: Enter on the plaque opens it with its
  // first entry focused, the down arrow walks its entries, each focus painted
  // as a ring, and Escape closes it with the focus back on the plaque.
  {
    const std::string plaque = "const b = document.querySelector('.tk-plaque:not(.empty)'); ";
    const std::string state = "return [document.querySelector('.tk-plaque')?.getAttribute('aria-expanded'), document.activeElement?.className ?? null];";
    const auto focus_on = [](const std::string& selector) { return "return !!document.activeElement?.matches(" + Json(selector).dump() + ");"; };
    in_looks(*d, {1320, 760}, [&](const std::string& look, int) {
      ASSERT_TRUE(until(*d, plaque + "if (!b) return false; b.focus(); return document.activeElement === b;")) << text(*d);
      ASSERT_TRUE(key_until(*d, "\n", focus_on(".tk-pop .tk-accpick"), state)) << look << ": " << d->execute(state);
      for (const std::string to : {".tk-pop .tk-exit", ".tk-pop .tk-popcheck", ".tk-pop .tk-popcheck + .tk-popcheck"})
        ASSERT_TRUE(key_until(*d, kDown, focus_on(to), state)) << look << ": the down arrow does not reach " << to << " but " << d->execute(state);
      expect_painted(*d, kFocusedEntry, Json::array({".tk-pop [role^=menuitem]", ".tk-pop", "--tk-r-sm"}), "demo-account-menu-keys-" + look,
                     ring_faults, "no entry of the account menu has the focus");
      ASSERT_TRUE(key_until(*d, kEscape, "return !document.querySelector('.tk-pop');", state)) << look;
      EXPECT_TRUE(until(*d, plaque + "return document.activeElement === b && b.matches(':focus-visible');", kPressShows))
          << look << ": after Escape the focus is not shown on the plaque: " << d->execute(state);
      d->execute("document.activeElement?.blur(); return null;");
    });
  }

  // The picker: in the narrow window its container is narrower than 700 px.
  d->execute("window.scrollTo(0, 0); return null;");
  ASSERT_TRUE(press_mouse(*d, "return named('.tk-apps .tk-lnk', 'Добавить из библиотеки');",
                          "return all('.library-dialog .tk-libcard').length === 4;", "return !!document.querySelector('.library-dialog');"))
      << text(*d);
  ASSERT_TRUE(until(*d, choose, kLimit, Json::array({".library-dialog"})));
  in_looks(*d, {1320, 760}, [&](const std::string& look, int w) {
    look_at_group_menu(*d, ".library-dialog", "demo-group-menu-picker-" + look, w == 760);
  });
  // Opened in the narrow window, which then widens: the menu turns
  // left-aligned, and its place before it was kept inside does not stay in
  // the dialog's width.
  for (const std::string theme_name : {"light", "dark"}) {
    theme(*d, theme_name);
    width(*d, 760);
    ASSERT_NO_FATAL_FAILURE(press_group_button(*d, ".library-dialog", true, "picker " + theme_name));
    width(*d, 1320);
    check_group_menu(*d, ".library-dialog", "demo-group-menu-picker-widened-" + theme_name + "-1320", false);
    ASSERT_NO_FATAL_FAILURE(press_group_button(*d, ".library-dialog", false, "picker " + theme_name));
  }
  theme(*d, "light");
}

}  // namespace
}  // namespace tamrisk::test
