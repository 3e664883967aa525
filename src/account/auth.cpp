/*
 * Turns a terminal client's raw output into the sign-in's phase and holds the tools that stop the
 * client and erase what was typed. Output is first stripped of control sequences, and the last
 * known prompt in the clean text then names the phase. Stopping goes through a copied process
 * signal, so it needs neither the auth state nor its lock. The logout preference reads the phase
 * and calls the download control under one hold of the auth mutex, so the phase cannot change
 * between the two.
 */
#include "account/auth.hpp"

#include <openssl/crypto.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "account/auth_failure.hpp"
#include "downloads/downloads.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::auth {

bool is_active_phase(std::string_view phase) {
  return phase == "starting" || phase == "email" || phase == "password" || phase == "code" || phase == "waiting";
}

std::string strip_terminal_codes(std::string_view text) {
  std::u32string chars;
  util::for_each_code_point(text, [&](char32_t c) {
    chars.push_back(c);
    return true;
  });
  std::string out;
  out.reserve(text.size());
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == 0x1B) {
      if (i + 1 >= n) break;  // a lone ESC at the end
      const char32_t next = chars[i + 1];
      if (next == U'[') {
        // Parameters are skipped up to the first ASCII letter, which ends the sequence: ESC [ 3 1
        // m x leaves x. Without a letter the rest of the text is dropped.
        i += 2;
        while (i < n && !((chars[i] >= U'A' && chars[i] <= U'Z') || (chars[i] >= U'a' && chars[i] <= U'z'))) ++i;
        if (i < n) ++i;
        continue;
      }
      if (next == U']') {
        i += 2;
        while (i < n) {
          if (chars[i] == 0x07) {
            ++i;
            break;
          }
          if (chars[i] == 0x1B) {
            // Here the ESC begins the two-character terminator, so both are skipped; min keeps i
            // within n when the ESC is the last character.
            i = std::min(n, i + 2);
            break;
          }
          ++i;
        }
        continue;
      }
      ++i;  // the ESC alone; what follows is read by these rules
      continue;
    }
    if (c == U'\t' || c == U'\n') {
      util::append_utf8(out, c);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // dropped
    } else {
      util::append_utf8(out, c);
    }
    ++i;
  }
  return std::string(util::trim_white_space(out));
}

std::optional<std::string> detect_prompt(std::string_view cleaned) {
  const std::string lower = util::ascii_lower(cleaned);
  static constexpr std::pair<std::string_view, std::string_view> kPrompts[] = {
      {"enter apple id", "email"}, {"enter password:", "password"}, {"enter 2fa code:", "code"}};
  std::optional<std::string_view> phase;
  std::size_t at = 0;
  for (const auto& [needle, name] : kPrompts) {
    const auto pos = lower.rfind(needle);
    if (pos == std::string::npos) continue;
    // The prompt furthest along wins, whatever the table order: in "Enter Apple ID: x\nEnter
    // password:" email is found at 0 and password at 18, so the phase is password.
    if (!phase || pos >= at) {
      phase = name;
      at = pos;
    }
  }
  if (!phase) return std::nullopt;
  return std::string(*phase);
}

bool ChildStopper::stop() const {
  const auto sent = signal_.send(SIGHUP);
  // An empty result means the signal was sent; ESRCH means that the process no longer exists,
  // which counts as stopped too.
  return !sent || sent.value() == ESRCH;
}

void ChildStopper::end(std::chrono::milliseconds grace) const {
  if (signal_.send(SIGHUP)) return;  // already gone
  // The thread owns a copy of the signal, so it may outlive this object, and the caller does not
  // wait out the grace.
  std::thread([signal = signal_, grace] {
    std::this_thread::sleep_for(grace);
    (void)signal.send(SIGKILL);
  }).detach();
}

void wipe_text(std::string& text) {
  // A plain overwrite just before clear could be optimised away; OPENSSL_cleanse is not.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe_texts(std::vector<std::string>& texts) {
  for (auto& t : texts) wipe_text(t);
  texts.clear();
}

app::CmdResult<util::Unit> AuthControl::set_logout_preference(bool keep_login,
                                                              const std::optional<std::filesystem::path>& app_data,
                                                              AuthControl& auth, downloads::DownloadControl& downloads) {
  std::lock_guard lock(auth.mutex);
  return downloads.set_exit_choice(app_data, keep_login, is_active_phase(auth.phase));
}

}  // namespace tamrisk::auth
