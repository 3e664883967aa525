#include "upstream.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "core/tool_lookup.hpp"
#include "downloads/progress.hpp"
#include "platform/crypto.hpp"
#include "platform/fd.hpp"
#include "upstream_run.hpp"
#include "upstream_text.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

extern char** environ;

namespace tamrisk::appstore::upstream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::OJson;

constexpr const char* kSetting = "ZEMBRA_IPATOOL_UPSTREAM";
// Set for every upstream run: a copy of this program met as "upstream" refuses
// instead of starting itself again.
constexpr const char* kNested = "ZEMBRA_IPATOOL_NESTED";

// Within the application's own 30 seconds for a short run.
constexpr auto kShortLimit = 25s;
constexpr auto kProbeLimit = 10s;
constexpr int kMaxPassphraseAnswers = 3;

const std::string kNotSetUp =
    "Связь с App Store не настроена. Установите ipatool 2.4 или новее с github.com/majd/ipatool: файл программы "
    "должен называться ipatool и лежать в /usr/local/bin. Из папки распакованного архива (нужны права root): "
    "sudo install -m 0755 bin/ipatool-<версия>-linux-amd64 /usr/local/bin/ipatool";
// How an upstream's version is judged; a verdict kept from other rules is
// made again.
constexpr int kVersionRules = 2;

std::string unsafe_reason(const fs::path& p) {
  return "ipatool в " + p.string() +
         " не используется: его или его папку могут изменить другие пользователи. Уберите у них право записи "
         "(chmod go-w).";
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

enum class Candidate { missing, self, unsafe, usable };

Candidate judge(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) return Candidate::missing;
  if (file_id("/proc/self/exe") == FileId{st.st_dev, st.st_ino}) return Candidate::self;
  const fs::path folder[] = {p.parent_path()};
  if (!process::first_existing_file(folder, p.filename().string())) return Candidate::unsafe;
  return Candidate::usable;
}

std::vector<std::string> upstream_env(const fs::path& home) {
  static const std::string_view replaced[] = {"HOME=",           "XDG_STATE_HOME=", "XDG_DATA_HOME=",
                                              "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "TERM=",
                                              "NO_COLOR=",       "ZEMBRA_IPATOOL_NESTED=", "DBUS_SESSION_BUS_ADDRESS="};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool drop = false;
    for (auto r : replaced) drop = drop || entry.substr(0, r.size()) == r;
    if (!drop) env.emplace_back(entry);
  }
  // Upstream keeps its cookies and its file keyring in its state folder
  // ($XDG_STATE_HOME/ipatool, else under its home) and its signing runtime in
  // its cache folder: all of it lands in the client's private folder.
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_STATE_HOME=" + (home / ".local" / "state").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("TERM=dumb");
  env.push_back("NO_COLOR=1");
  env.push_back(std::string(kNested) + "=1");
  // No D-Bus: upstream's keyring would probe the session bus on every start
  // (launching a bus daemon that stays behind where there is none) and pick
  // a desktop keyring where there is one. Without it upstream always uses its
  // file keyring in the private folder, locked by the passphrase made here.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  return env;
}

// Upstream as this run uses it.
struct Upstream {
  fs::path program;
  fs::path sap;   // the client's private data folder
  fs::path home;  // upstream's home in it
  Json identity;  // of the installed file, which its verdict and its preparation belong to
  std::string passphrase;
  std::vector<std::string> env;
};

// Why there is no usable upstream: "disk" when the private folder cannot be
// made, else a Russian sentence.
struct Unusable {
  std::string reason;
};

RunOutcome run(const Upstream& u, std::vector<std::string> args, std::chrono::milliseconds limit,
               std::function<std::optional<std::string>(Prompt)> extra = {},
               std::function<void(std::string_view)> on_line = {}, std::function<void()> on_tick = {}) {
  RunSpec spec;
  spec.program = u.program;
  spec.args = std::move(args);
  spec.env = u.env;
  spec.limit = limit;
  int passphrases = 0;
  spec.answer = [&](Prompt p) -> std::optional<std::string> {
    if (p == Prompt::passphrase) {
      if (u.passphrase.empty() || ++passphrases > kMaxPassphraseAnswers) return std::nullopt;
      return u.passphrase;
    }
    return extra ? extra(p) : std::nullopt;
  };
  spec.on_line = std::move(on_line);
  spec.on_tick = std::move(on_tick);
  return run_upstream(spec);
}

// The whole text a probe printed (empty when it failed); nothing when it did
// not end on its own (its time ran out, or a signal ended it), which tells
// nothing of the program.
std::optional<std::string> probe_text(const Upstream& u, const char* flag) {
  std::string text;
  RunOutcome r = run(u, {flag}, kProbeLimit, {}, [&](std::string_view line) {
    if (text.size() < kMaxLine) text.append(line).push_back('\n');
  });
  if (r.started && (r.timed_out || !r.exit_code)) return std::nullopt;
  return r.success() ? text : std::string();
}

// The installed file as it is now: another file in its place, or the same one
// changed, is another upstream.
std::optional<Json> program_identity(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return Json{{"path", program.string()},
              {"dev", static_cast<std::uint64_t>(st.st_dev)},
              {"ino", static_cast<std::uint64_t>(st.st_ino)},
              {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec}};
}

// Upstream's version and whether it has the commands this client needs, read
// once per installed file (kept in the private folder until the file changes).
std::optional<std::string> check_version(const Upstream& u, const fs::path& sap) {
  const Json& identity = u.identity;
  const fs::path cache = sap / "upstream.json";
  if (auto text = cli::read_text(cache, 16384)) {
    if (auto v = util::parse_json(*text); v && v->is_object() && v->value("identity", Json()) == identity &&
                                          v->value("rules", Json()) == kVersionRules && v->contains("refusal") &&
                                          (*v)["refusal"].is_string()) {
      const std::string refusal = (*v)["refusal"].get<std::string>();
      return refusal.empty() ? std::nullopt : std::optional<std::string>(refusal);
    }
  }
  const auto version_answer = probe_text(u, "--version");
  const auto help_answer = probe_text(u, "--help");
  // A probe cut short (a machine too busy to answer in time) proves nothing:
  // nothing is concluded or kept, and the next run asks again.
  if (!version_answer || !help_answer)
    return "ipatool в " + u.program.string() + " не ответил на --version и --help за " +
           std::to_string(std::chrono::seconds(kProbeLimit).count()) + " секунд. Попробуйте ещё раз.";
  const std::string& version_text = *version_answer;
  const std::string& help = *help_answer;
  if (version_text.empty() && help.empty())
    return "ipatool в " + u.program.string() + " не отвечает на --version и --help. Переустановите ipatool 2.4 или новее.";
  const auto version = parse_version(version_text);
  const std::string named = version ? "ipatool " + version->text() : "этот ipatool";
  std::string refusal;
  // A copy of this program answers for itself, unlike upstream.
  if (version_text.find(cli::kBundledVersion) != std::string::npos)
    refusal = "В " + u.program.string() +
              " лежит копия встроенного клиента программы, а не ipatool с github.com/majd/ipatool. Установите "
              "ipatool 2.4 или новее и укажите его.";
  else if (version && *version < kFirstSigningIn)
    refusal = named + " устарел: Apple больше не принимает вход через ipatool старше 2.4.0. Установите ipatool 2.4 или "
                      "новее с github.com/majd/ipatool.";
  else if (!lists_command(help, "list-versions") || !lists_command(help, "get-version-metadata"))
    refusal = named + " не знает команд list-versions и get-version-metadata: нужен более новый ipatool. Установите "
                      "ipatool 2.4 или новее.";
  cli::write_private(cache, Json{{"identity", identity},
                                 {"rules", kVersionRules},
                                 {"version", version ? version->text() : std::string()},
                                 {"refusal", refusal}}
                                    .dump() +
                                "\n");
  if (refusal.empty()) return std::nullopt;
  return refusal;
}

bool valid_passphrase(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

constexpr std::size_t kMaxPassphraseFile = 256;
constexpr auto kPassphraseLockWait = 20s;

// Runs of this client that start together take turns at the passphrase, so
// that all of them use the one that is saved. The lock is released when the
// descriptor is closed. The lock file is opened without waiting and taken
// only when it is a plain file: a pipe or a device there would hold every run
// up. The error names the file, in Russian.
util::Result<platform::UniqueFd, std::string> lock_passphrase(const fs::path& sap) {
  const fs::path file = sap / ".upstream-passphrase.lock";
  const auto refused = [&](const std::string& what) {
    return util::Err{"Файл блокировки " + file.string() + " " + what +
                     ". Удалите его: программа создаст его заново."};
  };
  platform::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) {
    if (errno == ELOOP) return refused("— ссылка, а не файл");
    if (errno == EISDIR) return refused("— папка, а не файл");
    return refused("не открывается");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused("не открывается");
  if (!S_ISREG(st.st_mode)) return refused("— не обычный файл");
  const auto give_up = std::chrono::steady_clock::now() + kPassphraseLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return refused("не блокируется");
    if (std::chrono::steady_clock::now() >= give_up)
      return util::Err{"Файл блокировки " + file.string() +
                       " занят другой копией программы дольше 20 секунд. Повторите позже."};
    std::this_thread::sleep_for(20ms);
  }
  return fd;
}

std::string passphrase_refusal(const fs::path& file, const std::string& what) {
  return "Ключ хранилища входа " + file.string() + " " + what +
         ". Программа не берёт такой ключ и не заменяет его сама: удалите этот файл и войдите в Apple ID снова.";
}

// The saved passphrase; none when there is no file; a refusal (Russian) when
// the file is there but cannot be trusted or read. Nothing here guesses: a
// file that is a link, not a plain file, not the user's, open to others,
// unreadable or not a passphrase of ours is refused as it is.
util::Result<std::optional<std::string>, std::string> read_passphrase(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return util::Err{passphrase_refusal(file, "— ссылка, а не файл")};
    return util::Err{passphrase_refusal(file, "не читается")};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Err{passphrase_refusal(file, "не читается")};
  if (!S_ISREG(st.st_mode)) return util::Err{passphrase_refusal(file, "— не обычный файл")};
  if (st.st_uid != ::getuid()) return util::Err{passphrase_refusal(file, "принадлежит другому пользователю")};
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return util::Err{passphrase_refusal(file, std::string("открыт другим пользователям (права ") + mode + ")")};
  }
  std::string text;
  char buf[kMaxPassphraseFile + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Err{passphrase_refusal(file, "не читается")};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPassphraseFile) return util::Err{passphrase_refusal(file, "повреждён")};
  }
  std::string_view t = text;
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::optional<std::string> kept;
  if (valid_passphrase(t)) kept = std::string(t);
  ::explicit_bzero(text.data(), text.size());
  ::explicit_bzero(buf, sizeof buf);
  if (!kept) return util::Err{passphrase_refusal(file, "повреждён")};
  return kept;
}

// Where upstream keeps its sign-in under the home it is given: its state
// folder (its file keyring and its cookies) and the older places it would
// move from. Its signing runtime, fetched once, lies elsewhere (.cache).
std::vector<fs::path> sign_in_places(const fs::path& home) {
  return {home / ".local" / "state" / "ipatool", home / ".local" / "share" / "ipatool", home / ".ipatool"};
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether upstream's keyring holds an account under `home`: its file keyring
// keeps the sign-in as the item "account" in its state folder. The folder
// alone is none: upstream makes it at every start, a signed-out one too.
bool sign_in_kept(const fs::path& home) {
  const auto places = sign_in_places(home);
  return std::any_of(places.begin(), places.end(), [](const fs::path& p) { return present(p / "account"); });
}

// A place that could not be removed, and why.
struct Left {
  fs::path place;
  std::string error;  // the system's reason; empty when it only stayed
  // "не удалось удалить <place> (<error>)"
  std::string said() const {
    return "не удалось удалить " + place.string() + (error.empty() ? std::string() : " (" + error + ")");
  }
  // The same as a sentence of its own.
  std::string sentence() const {
    return "Путь " + place.string() + " не удаляется" + (error.empty() ? std::string() : " (" + error + ")") + ".";
  }
};

// Removes each of `places` (links themselves, never what they lead to); the
// first that stays.
std::optional<Left> remove_each(const std::vector<fs::path>& places) {
  for (const auto& place : places) {
    std::error_code ec;
    fs::remove_all(place, ec);
    if (ec || present(place)) return Left{place, ec ? ec.message() : std::string()};
  }
  return std::nullopt;
}

// Removes every place of upstream's sign-in under `home`.
std::optional<Left> forget_sign_in(const fs::path& home) { return remove_each(sign_in_places(home)); }

// The sign-in stored for upstream, whole: its state folders (the keyring and
// the cookie jar holding Apple's session) and the passphrase that opened
// them. The signing runtime stays.
std::optional<Left> forget_stored_sign_in(const fs::path& sap) {
  auto places = sign_in_places(sap / "upstream");
  places.push_back(sap / "upstream-passphrase");
  // Taken when it can be, so that a run starting meanwhile finds either the
  // old passphrase with its keyring or none at all.
  auto lock = lock_passphrase(sap);
  return remove_each(places);
}

// Upstream prepares its first sign-in on a computer for minutes (it fetches
// the runtime that signs its requests and Apple's files), and says at every
// sign-in that it prepares. Whether that preparation is done is told by a
// mark this client writes once a sign-in has got past it (Apple answered),
// for the installed upstream it was made with, while upstream's cache is
// still there: the folders upstream makes before it fetches tell nothing, so
// a first preparation that failed or was cut stays the first.
fs::path prepared_mark(const Upstream& u) { return u.sap / "upstream-prepared"; }

bool prepared(const Upstream& u) {
  std::error_code ec;
  const fs::path cache = u.home / ".cache" / "ipatool";
  if (!fs::is_directory(cache, ec) || fs::is_empty(cache, ec) || ec) return false;
  const auto text = cli::read_text(prepared_mark(u), 16384);
  if (!text) return false;
  const auto kept = util::parse_json(*text);
  return kept && *kept == u.identity;
}

void note_prepared(const Upstream& u) { (void)cli::write_private(prepared_mark(u), u.identity.dump() + "\n"); }

// The passphrase of upstream's file keyring: made once, under a lock, written
// whole (0600) before anyone uses it, and kept in the private folder. Only a
// passphrase that was never made (no file at all) is made anew; the keyring
// of a lost one cannot be opened by anyone, so it goes, after the new one is
// safely written (the signing runtime stays). The error: "disk", or a Russian
// refusal.
util::Result<std::string, std::string> passphrase(const fs::path& sap, const fs::path& home) {
  const fs::path file = sap / "upstream-passphrase";
  auto lock = lock_passphrase(sap);
  if (!lock) return util::Err{std::move(lock).error()};
  auto saved = read_passphrase(file);
  if (!saved) return util::Err{saved.error()};
  if (*saved) return std::move(**saved);
  std::uint8_t bytes[32];
  if (!platform::random_bytes(bytes, sizeof bytes)) return util::Err{std::string("disk")};
  static const char* kHex = "0123456789abcdef";
  std::string made;
  for (auto b : bytes) {
    made.push_back(kHex[b >> 4]);
    made.push_back(kHex[b & 15]);
  }
  ::explicit_bzero(bytes, sizeof bytes);
  if (!cli::write_private(file, made + "\n")) return util::Err{std::string("disk")};
  if (forget_sign_in(home)) return util::Err{std::string("disk")};
  return made;
}

util::Result<Upstream, Unusable> open_upstream() {
  auto program = find_upstream();
  if (!program) return util::Err{Unusable{program.error()}};
  auto sap = cli::sap_dir();
  if (!sap || !cli::ensure_private_dir(*sap)) return util::Err{Unusable{"disk"}};
  Upstream u;
  u.program = *program;
  u.sap = *sap;
  u.home = *sap / "upstream";
  if (!cli::ensure_private_dir(u.home)) return util::Err{Unusable{"disk"}};
  u.env = upstream_env(u.home);
  auto identity = program_identity(u.program);
  if (!identity) return util::Err{Unusable{kNotSetUp}};
  u.identity = std::move(*identity);
  if (auto refusal = check_version(u, *sap)) return util::Err{Unusable{*refusal}};
  auto pass = passphrase(*sap, u.home);
  if (!pass) return util::Err{Unusable{pass.error()}};
  u.passphrase = std::move(*pass);
  return u;
}

// The failure text upstream gave, or what is known of its end, with every
// value typed at upstream's prompts masked: upstream may repeat them.
std::string raw_failure(const Upstream& u, const RunOutcome& r, std::vector<std::string_view> typed = {}) {
  std::string text;
  if (r.error) text = *r.error;
  else if (r.unanswered) text = "ipatool asked for input this program cannot give";
  else if (r.timed_out) text = "ipatool timeout: no answer in time";
  else if (!r.stderr_tail.empty()) text = r.stderr_tail;
  else if (!r.started) text = "ipatool could not be started";
  else text = r.exit_code ? "ipatool ended with code " + std::to_string(*r.exit_code) : "ipatool was ended by a signal";
  typed.push_back(u.passphrase);
  return util::mask_typed(text, std::move(typed));
}

Family failure_family(const Upstream& u, const RunOutcome& r) {
  return r.timed_out ? Family::network : family_of(raw_failure(u, r));
}

const Json* last_object_with(const RunOutcome& r, const char* key) {
  for (auto it = r.objects.rbegin(); it != r.objects.rend(); ++it)
    if (it->contains(key)) return &*it;
  return nullptr;
}

int fail_with_reason(const std::string& message, const std::string& reason) {
  std::fputs((OJson{{"error", message}, {"level", "error"}, {"reason", reason}, {"success", false}}.dump(
                  -1, ' ', false, OJson::error_handler_t::replace) +
              "\n")
                 .c_str(),
             stderr);
  std::fflush(stderr);
  return 1;
}

bool digits(const std::string& s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string* flag(const cli::Options& o, const char* name) {
  auto it = o.flags.find(name);
  return it == o.flags.end() ? nullptr : &it->second;
}

// ---- the commands ----

int prepare(const util::Result<Upstream, Unusable>& u) {
  if (!u) {
    cli::print_json(OJson{{"error", u.error().reason}});
    return 1;
  }
  RunOutcome r = run(*u, {"--format", "json", "auth", "info"}, kShortLimit);
  if (r.timed_out) {
    // Slow is not damaged: nothing is to be deleted for it.
    cli::print_json(OJson{{"error", "ipatool не ответил за 25 секунд. Попробуйте ещё раз."}});
    return 1;
  }
  if (!r.success() && failure_family(*u, r) != Family::signed_out) {
    std::string detail = reported(raw_failure(*u, r));
    while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
    cli::print_json(OJson{{"error", "ipatool не может открыть хранилище входа: " + detail + ". Удалите папку " +
                                        u->home.string() +
                                        " и войдите в Apple ID снова. С ней удалятся и скачанные файлы для входа: "
                                        "они скачаются заново при входе."}});
    return 1;
  }
  cli::print_json(OJson{{"ready", true}});
  return 0;
}

int auth_info(const Upstream& u) {
  RunOutcome r = run(u, {"--format", "json", "auth", "info"}, kShortLimit);
  if (r.success()) {
    if (const Json* o = last_object_with(r, "email")) {
      const Json answer = account_answer(*o);
      if (!answer.is_null()) cli::print_json(answer);
    }
    return 0;
  }
  if (failure_family(u, r) == Family::signed_out) return cli::fail(cli::kSignedOut);
  return cli::fail(reported(raw_failure(u, r)));
}

// Upstream's own text as the end of a Russian sentence (its full stop once).
std::string as_sentence_end(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text + ".";
}

// Upstream removes the account from its keyring, but keeps its cookie jar,
// Apple's session among it, for weeks; the passphrase would open whatever is
// stored next. Signed out means that nothing of the sign-in stays.
int auth_revoke(const Upstream& u) {
  RunOutcome r = run(u, {"--format", "json", "auth", "revoke"}, kShortLimit);
  if (r.success() || failure_family(u, r) == Family::signed_out) {
    if (const auto left = forget_stored_sign_in(u.sap))
      return fail_with_reason("failed to revoke credentials: Вход в Apple ID остаётся сохранённым: " + left->said() + ".",
                              left->sentence());
    cli::print_json(OJson{{"success", true}});
    return 0;
  }
  const std::string said = reported(raw_failure(u, r));
  return fail_with_reason("failed to revoke credentials: " + said, "ipatool отказал: " + as_sentence_end(said));
}

// Why upstream cannot run, as a sentence ("disk": the private folder).
std::string why_text(const std::string& why) {
  return why == "disk" ? "Папка данных клиента App Store не создаётся или не записывается." : why;
}

// Where upstream cannot run (none set up, too old, moved, unsafe, its
// passphrase refused), a sign-in it stored earlier is still in the private
// folder, password included. Nobody can be told who it is; it is no sign-out
// either: the answer names no account and fails nothing, so that a clean-up
// goes on to sign out, and says why upstream cannot run. With nothing stored
// it is the signed-out answer.
int info_without_upstream(const std::string& why) {
  const auto sap = cli::sap_dir();
  if (!sap || !sign_in_kept(*sap / "upstream")) return fail_with_reason(cli::kSignedOut, why_text(why));
  std::fputs((OJson{{"level", "warn"},
                    {"message", "a sign-in is stored, but ipatool cannot run: " + why},
                    {"reason", why_text(why)}}
                  .dump(-1, ' ', false, OJson::error_handler_t::replace) +
              "\n")
                 .c_str(),
             stderr);
  return 0;
}

// Signed out means nothing stored: without upstream to ask, the stored
// sign-in is removed here, with the passphrase that opened it. What cannot be
// removed fails the sign-out and says what stays, and why upstream could not
// sign out itself.
int revoke_without_upstream(const std::string& why) {
  if (const auto sap = cli::sap_dir()) {
    if (const auto left = forget_stored_sign_in(*sap))
      return fail_with_reason("failed to revoke credentials: Вход в Apple ID остаётся сохранённым: " + left->said() + ".",
                              left->sentence() + " " + why_text(why));
  }
  cli::print_json(OJson{{"success", true}});
  return 0;
}

// Upstream before its e-mail prompt insists on "--email".
bool wants_email_flag(const RunOutcome& r) {
  return r.error && r.error->find("required flag(s) \"email\" not set") != std::string::npos;
}

int auth_login(const util::Result<Upstream, Unusable>& u) {
  // Without upstream the prompts still come, so that nothing here ever
  // blames a password: the application holds the password back until its
  // preparation (which names what is missing) is ready.
  if (!u) cli::print_line(u.error().reason);
  auto email = cli::read_answer("Enter Apple ID: ", false, true);
  if (!email) return cli::login_failed("no Apple ID given");
  auto password = cli::read_answer("Enter password: ", true);
  if (!password) return cli::login_failed("no password given");
  if (!u) {
    ::explicit_bzero(password->data(), password->size());
    return cli::login_failed("no App Store backend is set up");
  }
  std::vector<std::string> codes;  // every code typed, masked wherever upstream repeats one
  bool code_missing = false;
  bool answered = false;
  // Upstream said that it prepares, and then got further: Apple answered.
  bool preparing_seen = false;
  bool code_after_preparing = false;
  const auto answer = [&](Prompt p) -> std::optional<std::string> {
    answered = true;
    switch (p) {
      case Prompt::email:
        return *email;
      case Prompt::password:
        return *password;
      case Prompt::code: {
        code_after_preparing = code_after_preparing || preparing_seen;
        auto code = cli::read_answer("Enter 2FA code: ", false, false, ending_signal_noted);
        if (!code) code_missing = true;
        else codes.push_back(*code);
        return code;
      }
      default:
        return std::nullopt;
    }
  };
  // Today's upstream says that it prepares at every sign-in, but only until
  // one has got past its preparation does it fetch for minutes: the
  // application is told of those alone, so that it waits for them.
  bool first_preparation = !prepared(*u);
  const auto on_line = [&](std::string_view line) {
    if (!read_line(line).preparing) return;
    preparing_seen = true;
    if (first_preparation) {
      cli::print_line(kPreparingLine);
      first_preparation = false;
    }
  };
  // The e-mail is typed at upstream's prompt, like the password: on its
  // command line any local user could read it.
  std::vector<std::string> args = {"--format", "json", "auth", "login"};
  RunOutcome r = run(*u, args, 0ms, answer, on_line);
  if (!r.success() && !answered && wants_email_flag(r)) {
    args.insert(args.end(), {"--email", *email});
    r = run(*u, args, 0ms, answer, on_line);
  }
  // Without a terminal upstream would only say that a code is needed and
  // end well: that is no sign-in.
  bool asked_for_code = false;
  for (const auto& o : r.objects) {
    const std::string message = util::ascii_lower(o.value("message", std::string()));
    asked_for_code = asked_for_code || message.find("code is required") != std::string::npos;
  }
  std::string raw;
  if (!r.success() || asked_for_code) {
    std::vector<std::string_view> typed = {*password};
    typed.insert(typed.end(), codes.begin(), codes.end());
    raw = asked_for_code && r.success() ? std::string("2fa code is required") : raw_failure(*u, r, typed);
  }
  const Family family = r.timed_out ? Family::network : family_of(raw);
  // Apple's own answer to the sign-in (success, a code asked for, a refusal)
  // comes only once the preparation is done; a failure of the preparation's
  // own downloads, whatever the server answered them, leaves it undone.
  const bool got_past = r.success() || (!r.timed_out && past_preparation(raw));
  if (preparing_seen && (code_after_preparing || got_past)) note_prepared(*u);
  ::explicit_bzero(password->data(), password->size());
  for (auto& c : codes) ::explicit_bzero(c.data(), c.size());
  if (r.success() && !asked_for_code) {
    cli::print_line("success=true");
    return 0;
  }
  if (code_missing) return cli::login_failed("no verification code given");
  if (const std::string said = reported(raw); !said.empty()) cli::print_line("ipatool: " + said);
  return cli::login_failed(login_reason(family, !codes.empty(), raw));
}

int list_versions(const Upstream& u, const cli::Options& o) {
  const std::string* id = flag(o, "--app-id");
  if (id == nullptr || !digits(*id, 20)) return cli::fail("--app-id is required", 2);
  RunOutcome r = run(u, {"--format", "json", "list-versions", "--app-id", *id}, kShortLimit);
  if (r.success()) {
    if (const Json* obj = last_object_with(r, "externalVersionIdentifiers")) {
      if (Json answer = versions_answer(*obj); !answer.is_null()) {
        cli::print_json(answer);
        return 0;
      }
    }
    return cli::fail("ipatool gave no version list");
  }
  return cli::fail(check_phrase(failure_family(u, r), raw_failure(u, r)));
}

int version_metadata(const Upstream& u, const cli::Options& o) {
  const std::string* id = flag(o, "--app-id");
  const std::string* ext = flag(o, "--external-version-id");
  if (id == nullptr || !digits(*id, 20)) return cli::fail("--app-id is required", 2);
  if (ext == nullptr || !digits(*ext, 20)) return cli::fail("--external-version-id is required", 2);
  RunOutcome r = run(u, {"--format", "json", "get-version-metadata", "--app-id", *id, "--external-version-id", *ext},
                     kShortLimit);
  if (r.success()) {
    if (const Json* obj = last_object_with(r, "displayVersion")) {
      if (Json answer = metadata_answer(*obj, *ext); !answer.is_null()) {
        cli::print_json(answer);
        return 0;
      }
    }
    return cli::fail("ipatool gave no version metadata");
  }
  return cli::fail(check_phrase(failure_family(u, r), raw_failure(u, r)));
}

// Upstream downloads into "<output>.tmp" and, when that file is there, goes
// on from where it ends (an HTTP range).
fs::path partial_of(const fs::path& output) { return output.string() + ".tmp"; }

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A download whose connection dropped is taken up again where it stopped, as
// long as each try gets further.
constexpr int kDownloadTries = 3;
constexpr auto kBeforeResuming = 1s;

// Files upstream writes beside the output while it downloads (its own
// temporary names begin with the output's name).
std::vector<fs::path> output_siblings(const fs::path& output) {
  std::vector<fs::path> found;
  const std::string prefix = output.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(output.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path());
  }
  return found;
}

void remove_siblings(const fs::path& output) {
  for (const auto& p : output_siblings(output)) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

std::uint64_t written_bytes(const fs::path& output) {
  std::uint64_t most = 0;
  std::error_code ec;
  if (auto n = fs::file_size(output, ec); !ec) most = n;
  for (const auto& p : output_siblings(output)) {
    if (auto n = fs::file_size(p, ec); !ec) most = std::max<std::uint64_t>(most, n);
  }
  return most;
}

int download(const Upstream& u, const cli::Options& o) {
  const std::string* id = flag(o, "--app-id");
  const std::string* out_flag = flag(o, "--output");
  const std::string* ext = flag(o, "--external-version-id");
  if (out_flag == nullptr || out_flag->empty()) return cli::fail("--output is required", 2);
  if (id == nullptr || !digits(*id, 20)) return cli::fail("--app-id is required", 2);
  if (ext != nullptr && !ext->empty() && !digits(*ext, 20)) return cli::fail("--external-version-id must be digits", 2);
  std::error_code ec;
  const fs::path output = fs::absolute(*out_flag, ec);
  if (ec) return cli::fail("--output is required", 2);
  // Left by a run that was killed: which version it was of is not known, so
  // it is not taken up.
  remove_siblings(output);

  // No "--purchase": the application never asks Apple for a new licence.
  std::vector<std::string> args = {"--format", "json", "download", "--app-id", *id, "--output", output.string()};
  if (ext != nullptr && !ext->empty()) args.insert(args.end(), {"--external-version-id", *ext});

  download_progress::DownloadProgress told;  // what upstream's own progress bar says
  const auto start = std::chrono::steady_clock::now();
  std::string last_line;
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto report = [&] {
    const std::uint64_t bytes = std::max(told.bytes, written_bytes(output));
    // Upstream's bar rounds its sizes: a total a little below the bytes on
    // disk still stands, raised to them.
    std::optional<std::uint64_t> total = told.total_bytes;
    if (total && *total < bytes) total = bytes <= *total + *total / 20 ? std::optional(bytes) : std::nullopt;
    std::string line = cli::progress_line(bytes, total, seconds());
    if (line != last_line && bytes > 0) {
      cli::print_line(line);
      last_line = std::move(line);
    }
  };
  RunOutcome r;
  for (int tries = 1;; ++tries) {
    const std::uint64_t before = size_or_zero(partial_of(output));
    r = run(u, args, 0ms, {}, [&](std::string_view line) { download_progress::parse_line(line, told); }, report);
    if (r.success()) break;
    // A dropped connection (or Apple's server failing on the way) after some
    // of the package came: the part stays and the next try goes on from it.
    // Anything else, or a try that got no further, gives the package up.
    const Family family = failure_family(u, r);
    const bool resumable = (family == Family::network || family == Family::server) && tries < kDownloadTries &&
                           size_or_zero(partial_of(output)) > before && !ending_signal_noted();
    if (!resumable) {
      remove_siblings(output);
      return cli::fail(download_phrase(family, raw_failure(u, r)));
    }
    std::this_thread::sleep_for(kBeforeResuming);
  }
  // Upstream names where it put the package; it may differ from the output
  // asked for (a folder, its own name).
  if (!fs::is_regular_file(output, ec)) {
    const Json* done = last_object_with(r, "output");
    if (done != nullptr && (*done)["output"].is_string()) {
      const fs::path put = fs::path((*done)["output"].get<std::string>());
      if (put.parent_path() == output.parent_path() && fs::is_regular_file(put, ec)) fs::rename(put, output, ec);
    }
  }
  remove_siblings(output);
  if (!fs::is_regular_file(output, ec)) return cli::fail("download failed: ipatool wrote no package");
  const auto size = fs::file_size(output, ec);
  if (!ec) cli::print_line(cli::progress_line(size, size, seconds()));
  cli::print_json(OJson{{"output", output.string()}, {"success", true}});
  return 0;
}

// Upstream's release unpacks to "bin/ipatool-<version>-<system>-<arch>": a
// program put in a searched folder under that name is not found as
// "ipatool". The first such program, in the order of the search.
constexpr std::size_t kMaxEntriesLooked = 20000;

std::optional<fs::path> under_another_name(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    std::size_t looked = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && looked < kMaxEntriesLooked;
         it.increment(ec), ++looked) {
      const std::string name = it->path().filename().string();
      std::error_code e2;
      if (name.rfind("ipatool-", 0) == 0 && it->is_regular_file(e2) && ::access(it->path().c_str(), X_OK) == 0)
        return it->path();
    }
  }
  return std::nullopt;
}

std::string found_under_another_name(const fs::path& found) {
  const fs::path wanted = found.parent_path() / "ipatool";
  const bool ours = ::access(found.parent_path().c_str(), W_OK) == 0;
  return "Связь с App Store не настроена. В " + found.parent_path().string() + " лежит " +
         found.filename().string() + ", но программа ищет файл с именем ipatool. Переименуйте его" +
         (ours ? ": mv " : " (нужны права root): sudo mv ") + found.string() + " " + wanted.string();
}

}  // namespace

util::Result<fs::path, std::string> find_upstream() {
  if (std::getenv(kNested) != nullptr)
    return util::Err{std::string("ipatool указывает сам на себя: ZEMBRA_IPATOOL_UPSTREAM или PATH ведут к "
                                 "встроенному клиенту программы, а не к ipatool.")};
  if (const char* setting = std::getenv(kSetting); setting != nullptr && *setting != '\0') {
    const fs::path p(setting);
    if (!p.is_absolute())
      return util::Err{std::string("ZEMBRA_IPATOOL_UPSTREAM должен быть полным путём к ipatool, сейчас там ") + setting +
                       "."};
    switch (judge(p)) {
      case Candidate::usable:
        return p;
      case Candidate::missing:
        return util::Err{"ZEMBRA_IPATOOL_UPSTREAM указывает на " + p.string() + ", но там нет программы."};
      case Candidate::self:
        return util::Err{std::string(
            "ZEMBRA_IPATOOL_UPSTREAM указывает на встроенный клиент программы, а не на ipatool.")};
      case Candidate::unsafe:
        return util::Err{unsafe_reason(p)};
    }
  }
  std::optional<fs::path> unsafe;
  std::vector<fs::path> searched;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == rest.npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // never the working folder
    searched.emplace_back(dir);
    const fs::path p = fs::path(dir) / "ipatool";
    switch (judge(p)) {
      case Candidate::usable:
        return p;
      case Candidate::unsafe:
        if (!unsafe) unsafe = p;
        break;
      default:
        break;
    }
  }
  if (unsafe) return util::Err{unsafe_reason(*unsafe)};
  if (const auto found = under_another_name(searched)) return util::Err{found_under_another_name(*found)};
  return util::Err{kNotSetUp};
}

int serve(const cli::Options& options) {
  const auto& w = options.words;
  const bool auth = w.size() == 2 && w[0] == "auth";
  const bool single = w.size() == 1;
  if (single && w[0] == "prepare") return prepare(open_upstream());
  if (auth && w[1] == "login") return auth_login(open_upstream());
  const bool known = (auth && (w[1] == "info" || w[1] == "revoke")) ||
                     (single && (w[0] == "download" || w[0] == "list-versions" || w[0] == "get-version-metadata"));
  if (!known) return cli::usage();
  auto u = open_upstream();
  if (!u) {
    if (auth && w[1] == "info") return info_without_upstream(u.error().reason);
    if (auth && w[1] == "revoke") return revoke_without_upstream(u.error().reason);
    return fail_with_reason("not logged in: no App Store connection is set up", u.error().reason);
  }
  if (auth && w[1] == "info") return auth_info(*u);
  if (auth && w[1] == "revoke") return auth_revoke(*u);
  if (w[0] == "list-versions") return list_versions(*u, options);
  if (w[0] == "get-version-metadata") return version_metadata(*u, options);
  return download(*u, options);
}

}  // namespace tamrisk::appstore::upstream
