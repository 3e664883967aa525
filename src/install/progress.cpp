#include "install/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::install {
namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kCaptureLimit = 65536;
constexpr std::size_t kLineLimit = 4096;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// An unsigned decimal number as the percentage of "(NN%)": an optional "+",
// then digits only, its value within 0..255.
std::optional<unsigned> small_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return v;
}

// The lower-cased output without the package path that each "copying '...'
// to device" line quotes. The path ends at the last "' to device" of its line
// (it may hold quotes itself), or with the line when the line was cut short.
std::string without_copied_path(std::string_view text) {
  constexpr std::string_view kOpen = "copying '";
  constexpr std::string_view kClose = "' to device";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const auto path_start = open + kOpen.size();
    auto line_end = text.find_first_of("\r\n", path_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const auto line = text.substr(path_start, line_end - path_start);
    const auto close = line.rfind(kClose);
    out.append(text.substr(pos, path_start - pos));
    pos = close == std::string_view::npos ? line_end : path_start + close;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::verify: return "verify";
    case Phase::transfer: return "transfer";
    case Phase::install: return "install";
    case Phase::confirm: return "confirm";
  }
  return "verify";
}

Json InstallProgress::serialize() const {
  Json out = Json::object();
  out["bundleId"] = bundle_id;
  out["phase"] = phase_name(phase);
  out["percent"] = percent ? Json(static_cast<unsigned>(*percent)) : Json(nullptr);
  return out;
}

std::optional<ParsedLine> parse_progress_line(std::string_view line) {
  if (contains(line, "Copying '")) return ParsedLine{Phase::transfer, std::nullopt};
  if (line.size() >= 12 && line.starts_with("Installing '")) return ParsedLine{Phase::install, std::nullopt};
  if (line.size() >= 8 && line.starts_with("Install:")) {
    if (contains(line, "Complete")) return ParsedLine{Phase::confirm, std::nullopt};
    std::optional<std::uint8_t> percent;
    if (line.ends_with("%)")) {
      const auto open = line.rfind('(');
      if (open != std::string_view::npos && open + 2 <= line.size() - 2) {
        const auto v = small_number(line.substr(open + 1, line.size() - 2 - (open + 1)));
        if (v && *v <= 100) percent = static_cast<std::uint8_t>(*v);
      }
    }
    return ParsedLine{Phase::install, percent};
  }
  return std::nullopt;
}

void emit_progress(shell::AppHandle& app, const std::string& bundle_id, Phase phase,
                   std::optional<std::uint8_t> percent) {
  try {
    app.emit(kProgressEvent, InstallProgress{bundle_id, phase, percent}.serialize());
  } catch (const std::exception&) {
    // The page misses one step of progress; the installation goes on.
  }
}

InstallOutput read_install_output(platform::UniqueFd pipe, shell::AppHandle& app, const std::string& bundle_id) {
  InstallOutput result;
  std::string& captured = result.captured;
  std::string line;
  std::optional<ParsedLine> last;
  char buf[kReadChunk];
  auto emit = [&](const ParsedLine& p) { emit_progress(app, bundle_id, p.phase, p.percent); };
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the stream like its end does
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (captured.size() < kCaptureLimit) captured.append(chunk.substr(0, kCaptureLimit - captured.size()));
    for (char c : chunk) {
      if (c == '\n' || c == '\r') {
        const std::string text = util::utf8_lossy(line);
        if (auto parsed = parse_progress_line(util::trim_white_space(text)); parsed && parsed != last) {
          emit(*parsed);
          last = parsed;
        }
        line.clear();
      } else if (line.size() < kLineLimit) {
        line.push_back(c);
      }
    }
    // The copy step prints its line without an end until the copy is done.
    const std::string pending = util::utf8_lossy(line);
    if (pending.size() > 8 && pending.starts_with("Copying '")) {
      const ParsedLine transfer{Phase::transfer, std::nullopt};
      if (last != transfer) {
        emit(transfer);
        last = transfer;
      }
    }
  }
  const std::string text = util::utf8_lossy(line);
  if (auto parsed = parse_progress_line(util::trim_white_space(text))) emit(*parsed);
  pipe.reset();
  return result;
}

Classification classify_error(std::string_view output, const ConnectionState& state) {
  std::string text(output);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto any_in = [](std::string_view hay, std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (contains(hay, w)) return true;
    return false;
  };
  auto any = [&](std::initializer_list<std::string_view> words) { return any_in(text, words); };
  const bool connection_word =
      any_in(without_copied_path(text), {"connection", "usbmux", "no device", "broken pipe", "afc"});
  if (any({"applicationverificationfailed", "0xe8008015", "0xe8008016"}))
    return {"signature_rejected",
            "iPhone не подтвердил подпись или право на эту копию. Скачайте её заново и повторите. Данные заглушки не "
            "удалялись."};
  if (any({"mismatchedapplicationidentifier", "bundleidentifier", "applicationidentifier"}))
    return {"package_mismatch",
            "Идентификатор пакета не соответствует приложению на iPhone. Скачайте подходящую копию. Эта ошибка сама по "
            "себе не определяет аккаунт прежней покупки."};
  if (any({"not enough", "nospace", "disk space", "storagefull"}))
    return {"device_storage_full", "На iPhone недостаточно свободного места для установки. Освободите место и повторите."};
  if (any({"minimumosversion", "incompatible", "devicefamily"}))
    return {"incompatible_os", "Эта версия приложения несовместима с устройством или его версией iOS."};
  if (any({"devicelocked", "passwordprotected"}))
    return {"device_locked", "iPhone заблокирован. Разблокируйте телефон и повторите установку."};
  if (state.kind == ConnectionState::disconnected)
    return {"device_disconnected",
            "Связь с iPhone потеряна. Проверьте кабель, доверие и наличие приложения на телефоне перед повтором."};
  if (!connection_word)
    return {"install_failed",
            "iPhone отклонил установку. Причину и аккаунт покупки определить не удалось. Проверьте доверие компьютеру, "
            "свободное место и доступность приложения для вашего Apple Account."};
  if (state.kind == ConnectionState::unknown)
    return {"install_failed",
            "Установка оборвалась, а проверить связь с iPhone не удалось. Проверьте кабель и доверие компьютеру и "
            "повторите."};
  return {"install_interrupted", "Передача файла на iPhone оборвалась, хотя телефон остался подключён. Повторите установку."};
}

}  // namespace tamrisk::install
