// The main window's last normal geometry, kept in "WindowState.json" in the
// application-data folder: saved when the window moves, resizes or closes and
// when the application quits, and put back at start-up when it still fits on
// the monitors attached now. Every failure here is silent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace tamrisk::window_state {

inline constexpr double kMinWidth = 760.0;
inline constexpr double kMinHeight = 620.0;

struct Saved {
  double x = 0;       // outer frame, logical points
  double y = 0;
  double width = 0;   // inner area, logical points
  double height = 0;
  bool maximized = false;

  // Compact JSON, members x, y, width, height, maximized; shortest round-trip
  // numbers with ".0" on integral values; non-finite numbers as null.
  std::string serialize() const;
  // Lenient reading: members in any order, unknown members skipped, a member
  // twice refused; or the same values as an array (fifth optional).
  static std::optional<Saved> parse(std::string_view text);

  bool operator==(const Saved&) const = default;
};

// Monitor frames in logical points, in the shell's order.
struct Rect {
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
std::vector<Rect> monitor_rects(const std::vector<shell::Monitor>& monitors);

// The stored record placed on the monitors, or nothing when it is not sensible.
struct Placement {
  double x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool operator==(const Placement&) const = default;
};
std::optional<Placement> fit(const Saved& saved, const std::vector<Rect>& monitors);

std::optional<std::filesystem::path> state_path(shell::AppHandle& app);

// Applies the stored geometry to the window, when sensible.
void restore(shell::AppHandle& app, shell::Window& window);
// Stores the geometry of the window labelled "main"; others are ignored.
void save(shell::AppHandle& app, shell::Window& window);

// Shortest decimal form that reads back to the same double, with ".0" on
// integral values ("1320.0", "0.1", "1e21").
std::string format_number(double v);

}  // namespace tamrisk::window_state
