#include "history/computer.hpp"

#include <algorithm>

#include "history/payloads.hpp"
#include "server/client.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::computer_info {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSourceBytes = 64 * 1024;
constexpr std::size_t kModelChars = 60;

std::optional<std::string> read_small(const fs::path& path) {
  std::string bytes;
  if (util::read_file(path, bytes, kMaxSourceBytes)) return std::nullopt;
  return bytes;
}

// A firmware table value: one line, its trailing line feed dropped.
std::optional<std::string> dmi_value(const fs::path& root, std::string_view name) {
  auto bytes = read_small(root / "sys/class/dmi/id" / name);
  if (!bytes) return std::nullopt;
  while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == '\0')) bytes->pop_back();
  return util::utf8_lossy(*bytes);
}

std::optional<std::string> narrow(const std::optional<std::string>& text, std::size_t max_bytes, char extra) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim_white_space(*text);
  if (t.empty() || t.size() > max_bytes) return std::nullopt;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == extra))
      return std::nullopt;
  return std::string(t);
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<std::string> clean_model_id(const std::optional<std::string>& text) { return narrow(text, 32, ','); }

std::optional<std::string> clean_os_build(const std::optional<std::string>& text) { return narrow(text, 16, '.'); }

std::optional<std::string> check_os_version(const std::optional<std::string>& text) {
  auto t = narrow(text, 24, '.');
  if (!t || t->find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = t->find('.', start);
    const std::size_t len = (dot == std::string::npos ? t->size() : dot) - start;
    if (len < 1 || len > (parts == 0 ? 3u : 5u)) return std::nullopt;
    if (++parts > 4) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return t;
}

std::optional<std::string> hardware_model(const std::optional<std::string>& product_name,
                                          const std::optional<std::string>& vendor) {
  if (!product_name || util::trim_white_space(*product_name).empty()) return std::nullopt;
  std::string text = *product_name;
  if (vendor) {
    const auto v = util::trim_white_space(*vendor);
    if (!v.empty()) text = std::string(v) + " " + text;
  }
  std::string kept;
  util::for_each_code_point(text, [&](char32_t cp) {
    if (!util::is_control(cp)) util::append_utf8(kept, cp);
    return true;
  });
  std::string out = history::first_chars(util::trim_white_space(kept), kModelChars);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> os_release_value(std::string_view file, std::string_view key) {
  std::size_t pos = 0;
  while (pos < file.size()) {
    std::size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      if (raw.size() < 2 || raw.back() != quote) return std::nullopt;
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    return util::utf8_lossy(value);
  }
  return std::nullopt;
}

Json describe(const fs::path& root) {
  auto release = read_small(root / "etc/os-release");
  if (!release) release = read_small(root / "usr/lib/os-release");
  std::optional<std::string> version, build;
  if (release) {
    version = os_release_value(*release, "VERSION_ID");
    build = os_release_value(*release, "BUILD_ID");
    if (!clean_os_build(build)) build = os_release_value(*release, "VERSION_CODENAME");
  }
  std::optional<std::string> vendor = dmi_value(root, "board_vendor");
  if (!vendor) vendor = dmi_value(root, "sys_vendor");
  return Json{{"app_version", TAMRISK_VERSION},
              {"model", or_null(hardware_model(dmi_value(root, "product_name"), vendor))},
              {"model_id", or_null(clean_model_id(dmi_value(root, "product_version")))},
              {"os_build", or_null(clean_os_build(build))},
              {"os_version", or_null(check_os_version(version))},
              {"platform", "linux"}};
}

}  // namespace tamrisk::computer_info

namespace tamrisk::history {

void send_computer_description(server::Client& client, HistoryControl& control, const std::filesystem::path& root) {
  {
    std::lock_guard lock(control.computer_mutex);
    if (control.computer_sent) return;
  }
  const Json body = computer_info::describe(root);
  auto answer = client.request_with_retry(server::ServerRequest{"POST", "/computer/info", body, 8000});
  if (!answer) return;
  std::lock_guard lock(control.computer_mutex);
  control.computer_sent = "sent";
}

}  // namespace tamrisk::history
