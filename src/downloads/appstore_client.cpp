#include "downloads/appstore_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/email.hpp"
#include "core/tool_lookup.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::downloads {
namespace {

constexpr std::string_view kSignedOutText =
    "failed to get account: failed to get item: The specified item could not be found in the keyring";

app::CommandError missing_tool() { return {"missing_tool", "Скачивание недоступно. Переустановите приложение."}; }
app::CommandError launch_failed() { return {"launch_failed", "Не удалось начать скачивание."}; }
app::CommandError tool_failed() { return {"tool_failed", "Не удалось получить ответ сервиса скачивания."}; }
app::CommandError timeout() { return {"timeout", "Apple не ответила за 30 секунд. Попробуйте позже."}; }

// How often a run with a stop flag looks at it.
constexpr int kStopPollMs = 200;
constexpr std::chrono::milliseconds kStopPoll{kStopPollMs};

// Keeps what still fits under the cap; the rest of the chunk is dropped.
void keep(std::string& kept, const char* data, std::size_t n) {
  const std::size_t room = kStreamCap - std::min(kStreamCap, kept.size());
  kept.append(data, std::min(n, room));
}

struct StoreFrontRow {
  std::string_view number;
  std::string_view code;
};
constexpr std::array<StoreFrontRow, 39> kStoreFronts = {{
    {"143469", "ru"}, {"143615", "ge"}, {"143444", "gb"}, {"143441", "us"}, {"143566", "uz"}, {"143443", "de"},
    {"143517", "kz"}, {"143586", "kg"}, {"143442", "fr"}, {"143565", "by"}, {"143603", "tj"}, {"143450", "it"},
    {"143492", "ua"}, {"143523", "md"}, {"143454", "es"}, {"143524", "am"}, {"143568", "az"}, {"143480", "tr"},
    {"143491", "il"}, {"143462", "jp"}, {"143445", "at"}, {"143481", "ae"}, {"143466", "kr"}, {"143459", "ch"},
    {"143455", "ca"}, {"143465", "cn"}, {"143456", "se"}, {"143460", "au"}, {"143478", "pl"}, {"143457", "no"},
    {"143489", "cz"}, {"143468", "nl"}, {"143458", "dk"}, {"143446", "be"}, {"143447", "fi"}, {"143518", "ee"},
    {"143519", "lv"}, {"143520", "lt"}, {"143503", "br"},
}};

std::optional<std::string> dsid_of(const Json& obj) {
  auto it = obj.find("directoryServicesIdentifier");
  if (it == obj.end()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number_unsigned()) {
    text = std::to_string(it->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto first = text.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;
  return text.substr(first);
}

std::optional<std::string> storefront_of(const Json& obj) {
  auto it = obj.find("storeFront");
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string& raw = it->get_ref<const std::string&>();
  std::string_view text = util::trim_white_space(raw);
  text = text.substr(0, text.find_first_of("-,"));
  if (text.size() != 6) return std::nullopt;
  auto code = storefront_code(text);
  if (!code) return std::nullopt;
  return std::string(*code);
}

}  // namespace

std::string read_pipe_to_end(platform::UniqueFd fd, const std::atomic<bool>* cut) {
  std::string kept;
  platform::read_to_end(fd, [&](std::string_view chunk) { keep(kept, chunk.data(), chunk.size()); }, cut);
  return kept;
}

std::optional<std::pair<std::string, std::string>> capture_child_output(platform::UniqueFd out,
                                                                        platform::UniqueFd err,
                                                                        platform::Clock::time_point deadline,
                                                                        const std::atomic<bool>* stop,
                                                                        platform::Child* child,
                                                                        std::chrono::milliseconds drain) {
  std::pair<std::string, std::string> kept;
  platform::UniqueFd* fds[2] = {&out, &err};
  std::string* bufs[2] = {&kept.first, &kept.second};
  char chunk[kReadChunk];
  std::optional<platform::Clock::time_point> drained_by;
  while (out || err) {
    const auto now = platform::Clock::now();
    if (now >= deadline) return std::nullopt;  // the streams close as they go out of scope
    if (stop != nullptr && stop->load()) return std::nullopt;
    if (child != nullptr && !drained_by) {
      const auto exited = child->try_wait();
      if (!exited || exited->has_value()) drained_by = now + drain;
    }
    if (drained_by && now >= *drained_by) break;
    pollfd p[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!*fds[i]) continue;
      p[n] = {fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    const auto until = drained_by ? std::min(deadline, *drained_by) : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // While the client runs, its exit is looked at between reads.
    const long long step = child != nullptr && !drained_by ? 50 : stop ? kStopPollMs : 1000;
    const int ready = ::poll(p, n, static_cast<int>(std::clamp<long long>(left + 1, 1, step)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // a failed wait ends both readings with what they kept
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const ssize_t got = ::read(p[k].fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[which[k]]->reset();  // the end, or a read error counted as the end
        continue;
      }
      keep(*bufs[which[k]], chunk, static_cast<std::size_t>(got));
    }
  }
  return kept;
}

app::CmdResult<ToolOutput> read_service_response(platform::Child& child, platform::Clock::time_point deadline,
                                                 const std::atomic<bool>* stop) {
  auto streams = capture_child_output(child.take_stdout(), child.take_stderr(), deadline, stop, &child);
  if (!streams) {
    child.kill_and_reap();
    return util::Err{timeout()};
  }
  ToolOutput result;
  result.output = std::move(streams->first);
  result.output.push_back('\n');
  result.output += streams->second;
  auto status = child.wait_until(stop == nullptr ? deadline : std::min(deadline, platform::Clock::now() + kStopPoll));
  // A client that closed its streams but lingers is still watched for the stop.
  while (stop != nullptr && status && !status->has_value() && !stop->load() && platform::Clock::now() < deadline)
    status = child.wait_until(std::min(deadline, platform::Clock::now() + kStopPoll));
  if (!status) {
    child.kill_and_reap();
    return util::Err{tool_failed()};
  }
  if (!status->has_value()) {
    child.kill_and_reap();
    return util::Err{timeout()};
  }
  result.success = (*status)->success();
  return result;
}

app::CmdResult<ToolOutput> run_ipatool_at(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  platform::SpawnSpec spec;
  spec.program = tool;
  spec.own_group = true;
  spec.term_grace = kClientEndGrace;
  spec.args = {"--format", "json", "--non-interactive"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto child = platform::Child::spawn(spec);
  if (!child) return util::Err{launch_failed()};
  // Counted from the start; the Child kills and reaps on every way out.
  return read_service_response(*child, platform::Clock::now() + limit, stop);
}

app::CmdResult<ToolOutput> run_ipatool(const std::vector<std::string>& args) {
  auto tool = process::find_tool("ipatool");
  if (!tool) return util::Err{missing_tool()};
  return run_ipatool_at(*tool, args);
}

std::vector<Json> json_lines(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  std::vector<Json> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      if (auto v = util::parse_json(line)) values.push_back(std::move(*v));
    }
    start = end + 1;
  }
  return values;
}

std::optional<std::string_view> storefront_code(std::string_view number) {
  for (const auto& row : kStoreFronts)
    if (row.number == number) return row.code;
  return std::nullopt;
}

bool is_missing_keychain_account(std::string_view output) {
  for (const auto& v : json_lines(output)) {
    if (!v.is_object()) continue;
    auto it = v.find("error");
    if (it != v.end() && it->is_string() && util::trim_white_space(it->get_ref<const std::string&>()) == kSignedOutText)
      return true;
  }
  return false;
}

AppleAccount parse_account(bool success, std::string_view output) {
  const auto values = json_lines(output);
  // An address holding a control character (a NUL among them) or bytes that
  // were no UTF-8 (replaced by U+FFFD) is no Apple ID: it is neither shown,
  // compared nor hashed. The last account line decides all the same: an
  // earlier line names another account, not the one signed in now.
  const auto clean = [](const std::string& text) {
    bool ok = true;
    util::for_each_code_point(text, [&](char32_t cp) {
      ok = !util::is_control(cp) && cp != 0xFFFD;
      return ok;
    });
    return ok;
  };
  const Json* found = nullptr;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("email");
    if (it != v.end() && it->is_string()) found = &v;
  }
  AppleAccount account;
  if (found == nullptr || !clean((*found)["email"].get_ref<const std::string&>())) return account;
  account.email = (*found)["email"].get<std::string>();
  account.available = success;
  account.dsid = dsid_of(*found);
  account.storefront = storefront_of(*found);
  account.email_hash = util::email_hash(*account.email);
  return account;
}

app::CmdResult<AppleAccount> account_of(const ToolOutput& info) {
  if (info.success || is_missing_keychain_account(info.output)) return parse_account(info.success, info.output);
  return app::fail("account_status", "Не удалось проверить Apple Account. Проверьте доступ к системному хранилищу и повторите.");
}

app::CmdResult<AppleAccount> account_status(const IpatoolRunner& run) {
  auto r = run({"auth", "info"});
  if (!r) return util::Err{std::move(r).error()};
  return account_of(*r);
}

std::optional<std::string> client_reason(std::string_view output) {
  constexpr std::size_t kMaxReason = 600;
  std::optional<std::string> found;
  for (const auto& v : json_lines(output)) {
    if (!v.is_object()) continue;
    auto it = v.find("reason");
    if (it == v.end() || !it->is_string()) continue;
    std::string text(util::trim_white_space(util::take_printable(it->get_ref<const std::string&>(), kMaxReason)));
    if (!text.empty()) found = std::move(text);
  }
  return found;
}

Json AppleAccount::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  j["email"] = json_or_null(email);
  j["dsid"] = json_or_null(dsid);
  j["emailHash"] = json_or_null(email_hash);
  if (storefront) j["storefront"] = *storefront;
  return j;
}

const std::vector<app::Command>& account_commands() {
  static const std::vector<app::Command> table = {
      {"apple_account", app::Runs::async,
       [](app::Call&) { return app::answer(account_status(), [](AppleAccount&& a) { return a.to_json(); }); }},
  };
  return table;
}

}  // namespace tamrisk::downloads
