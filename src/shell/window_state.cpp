#include "shell/window_state.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::window_state {
namespace {

constexpr const char* kFileName = "WindowState.json";

// Reads the stored record with nlohmann's SAX interface, which lets us see a
// member given twice (the DOM reader would keep the last one silently).
class SavedReader : public nlohmann::json_sax<Json> {
 public:
  std::optional<Saved> result() const {
    if (failed_ || !done_) return std::nullopt;
    if (!(have_[0] && have_[1] && have_[2] && have_[3])) return std::nullopt;
    return saved_;
  }

  bool null() override { return scalar(Kind::other, 0, false); }
  bool boolean(bool v) override { return scalar(Kind::boolean, 0, v); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::number, static_cast<double>(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Kind::number, static_cast<double>(v), false); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Kind::number, v, false); }
  bool string(string_t&) override { return scalar(Kind::other, 0, false); }
  bool binary(binary_t&) override { return scalar(Kind::other, 0, false); }

  bool start_object(std::size_t) override { return open(Mode::object); }
  bool start_array(std::size_t) override { return open(Mode::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = -1;
    static const char* names[] = {"x", "y", "width", "height", "maximized"};
    for (int i = 0; i < 5; ++i) {
      if (k == names[i]) {
        if (have_[i]) return fail();  // the same member twice
        field_ = i;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  enum class Kind { number, boolean, other };
  enum class Mode { none, object, array };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool open(Mode m) {
    if (depth_ == 0) {
      mode_ = m;
    } else if (depth_ == 1 && !take_container()) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) done_ = true;
    return true;
  }

  // A nested container at the top level is the value of the current member
  // (skipped when the member is unknown) or the next array element.
  bool take_container() {
    if (mode_ == Mode::object) {
      if (field_ >= 0) return fail();
      return true;
    }
    return fail();
  }

  bool scalar(Kind kind, double number, bool flag) {
    if (depth_ == 0) return fail();  // a bare scalar is no record
    if (depth_ > 1) return true;     // inside an ignored member
    int index = field_;
    if (mode_ == Mode::array) {
      index = next_index_++;
      if (index > 4) return fail();
    }
    if (index < 0) return true;  // unknown member
    if (index < 4) {
      if (kind != Kind::number) return fail();
      double* slots[] = {&saved_.x, &saved_.y, &saved_.width, &saved_.height};
      *slots[index] = number;
    } else {
      if (kind != Kind::boolean) return fail();
      saved_.maximized = flag;
    }
    have_[index] = true;
    field_ = -1;
    return true;
  }

  Saved saved_;
  bool have_[5] = {false, false, false, false, false};
  Mode mode_ = Mode::none;
  int depth_ = 0;
  int field_ = -1;
  int next_index_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

std::optional<Saved> read_stored(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::string text;
  if (util::read_file(*path, text, 1 << 20)) return std::nullopt;
  return Saved::parse(text);
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest digits that read back to v, in scientific form: "d.ddde±x".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit run
  std::string out = v < 0 ? "-" : "";
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string Saved::serialize() const {
  std::string s = "{\"x\":" + format_number(x) + ",\"y\":" + format_number(y) + ",\"width\":" +
                  format_number(width) + ",\"height\":" + format_number(height) +
                  ",\"maximized\":" + (maximized ? "true" : "false") + "}";
  return s;
}

std::optional<Saved> Saved::parse(std::string_view text) {
  SavedReader reader;
  const bool ok = util::sax_parse_whole<Json>(text, &reader);
  if (!ok) return std::nullopt;
  return reader.result();
}

std::vector<Rect> monitor_rects(const std::vector<shell::Monitor>& monitors) {
  std::vector<Rect> rects;
  rects.reserve(monitors.size());
  for (const auto& m : monitors) {
    rects.push_back({static_cast<double>(m.x) / m.scale, static_cast<double>(m.y) / m.scale,
                     static_cast<double>(m.width) / m.scale, static_cast<double>(m.height) / m.scale});
  }
  return rects;
}

std::optional<Placement> fit(const Saved& s, const std::vector<Rect>& monitors) {
  if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.width) || !std::isfinite(s.height))
    return std::nullopt;
  if (s.width < kMinWidth || s.height < kMinHeight) return std::nullopt;
  // The reference point: the middle of the top edge, a little below the frame.
  const double cx = s.x + s.width * 0.5;
  const double cy = s.y + 16;
  for (const auto& m : monitors) {
    if (!(m.left <= cx && cx < m.left + m.width && m.top <= cy && cy < m.top + m.height)) continue;
    Placement p;
    p.width = std::min(s.width, m.width);
    p.height = std::min(s.height, m.height);
    p.x = std::min(std::max(s.x, m.left), m.left + m.width - p.width);
    p.y = std::min(std::max(s.y, m.top), m.top + m.height - p.height);
    p.maximized = s.maximized;
    return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> state_path(shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

void restore(shell::AppHandle& app, shell::Window& window) {
  auto saved = read_stored(state_path(app));
  if (!saved) return;
  auto monitors = window.available_monitors();
  if (!monitors) return;
  auto placement = fit(*saved, monitor_rects(*monitors));
  if (!placement) return;
  window.set_inner_size(placement->width, placement->height);
  window.set_outer_position(placement->x, placement->y);
  if (placement->maximized) window.maximize();
}

void save(shell::AppHandle& app, shell::Window& window) {
  if (window.label() != "main") return;
  const auto path = state_path(app);
  if (!path) return;
  if (window.is_minimized().value_or(false)) return;
  if (window.is_fullscreen().value_or(false)) return;
  const bool maximized = window.is_maximized().value_or(false);
  // Every query waits for the main thread: ask them all before taking the
  // lock, or a save on a worker would hold it while the main thread waits for
  // the lock in a save of its own.
  std::optional<Saved> current;
  if (!maximized) {
    const auto pos = window.outer_position();
    const auto size = window.inner_size();
    const auto scale = window.scale_factor();
    if (!pos || !size || !scale) return;
    current = Saved{pos->x / *scale, pos->y / *scale, size->width / *scale, size->height / *scale, false};
  }

  // The main thread and the update installation may both save.
  std::lock_guard lock(save_mutex());
  const auto stored = read_stored(path);
  Saved next;
  if (current) {
    next = *current;
  } else {
    // A maximized window keeps the normal geometry it had before.
    if (!stored) return;
    next = *stored;
    next.maximized = true;
  }
  if (stored && stored->x == next.x && stored->y == next.y && stored->width == next.width &&
      stored->height == next.height && stored->maximized == next.maximized)
    return;
  std::error_code ec;
  ec = util::create_private_dirs(path->parent_path());
  (void)util::write_file_atomic(*path, next.serialize(), {.unique_temp = true});
}

}  // namespace tamrisk::window_state
