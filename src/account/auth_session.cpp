/*
 * Runs a sign-in by driving a command-line client through a pseudo-terminal. Beginning a session
 * claims the shared operation flag, starts the client and leaves three detached threads: one waits
 * for its exit, one reads its output and moves the phase, one ends steps that take too long. User
 * answers are written to the terminal and put the phase to "waiting" until the reader sees the
 * next prompt or the client's end. The state is guarded by the auth mutex, and threads compare the
 * session number before changing it, so a late thread cannot touch a newer session. The reader
 * gives the operation flag back last.
 */
#include "account/auth_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "account/auth_failure.hpp"
#include "account/login_prepare.hpp"
#include "core/tool_lookup.hpp"
#include "downloads/appstore_client.hpp"
#include "downloads/downloads.hpp"
#include "library/catalog.hpp"
#include "platform/pty.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

extern char** environ;

namespace tamrisk::auth {
namespace {

constexpr unsigned short kRows = 24;
constexpr unsigned short kCols = 120;
constexpr std::size_t kReadSize = 2048;
constexpr std::size_t kPendingCut = 8192;
// Trimming to half the limit avoids a cut on every read. The count is in characters, so for ASCII
// text 4,096 bytes remain.
constexpr std::size_t kPendingKeep = 4096;
constexpr std::size_t kTranscriptCap = 16384;
// The transcript is read this far past its size, so that a secret repeated
// across its end is still whole when it is masked (an answer is at most 1,024
// bytes; written escaped, a few times that).
constexpr std::size_t kTranscriptSlack = 8192;
// With the default pause of 30 ms, a cancel waits about 3 seconds at most for the session to
// finish.
constexpr int kCancelLooks = 100;
// Watchdog limits in ticks: a prompt left unanswered, a code, an answer
// awaited, and the client's first-sign-in preparation (it fetches its signing
// runtime once, for minutes).
constexpr unsigned kPromptTicks = 1800;
// At the default tick of one second this is 10 minutes, against 30 for the other prompts, 3 for an
// awaited answer and 15 for the preparation.
constexpr unsigned kCodeTicks = 600;
constexpr unsigned kWaitingTicks = 180;
constexpr unsigned kPreparingTicks = 900;
constexpr std::size_t kMaxTypedSecrets = 16;

const char* const kStarting = "Подготавливаем вход…";
const char* const kWaiting = "Проверяем данные у Apple.";
const char* const kPreparing =
    "Готовим первый вход. Это нужно один раз на этом компьютере и может занять несколько минут.";
const char* const kSuccess = "Вход выполнен. Проверяем аккаунт…";
const char* const kTimedOut = "Время ожидания истекло. Попробуйте войти ещё раз.";
const char* const kCancelled = "Вход отменён.";
const char* const kInputRefused = "Проверьте введённые данные и текущий шаг входа.";

app::CommandError error(const char* code, const char* message) { return app::CommandError{code, message}; }

// The master side shared by the child waiter (which declares it closed once
// the client has ended) and the reader.
struct PtyChannel {
  // A duplicate of the writer's descriptor, so closing the writer on a cancel or time-out does not
  // take the terminal away from the reader.
  platform::UniqueFd master;
  std::atomic<bool> closed{false};
};

// What the client says while it prepares its first sign-in.
bool says_preparing(std::string_view cleaned) {
  return util::ascii_lower(cleaned).find("preparing authentication") != std::string::npos;
}

std::string_view prompt_message(std::string_view phase) {
  if (phase == "email") return "Введите адрес или номер телефона Apple Account.";
  if (phase == "password") return "Введите пароль Apple Account.";
  return "Введите шестизначный код с доверенного устройства Apple.";
}

// The first `count` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Each turn takes one lead byte and the continuation bytes after it, so the result never ends
  // inside a character of valid UTF-8.
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// The last `count` characters of a UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t i = text.size();
  for (std::size_t n = 0; i > 0 && n < count;) {
    --i;
    // Continuation bytes are passed without being counted: for "aй", three bytes, and a count of
    // 1, i goes from 3 through 2 to 1 and the two bytes of "й" are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return text.substr(i);
}

// The first 16,384 bytes of the masked transcript (whole characters): the
// cut comes after the masking, so no part of a secret stays at the edge.
std::string_view cut_transcript(std::string_view masked) {
  if (masked.size() <= kTranscriptCap) return masked;
  // The text is longer than the limit here, so masked[end] exists. If it is a continuation byte,
  // the cut moves back to the start of that character.
  std::size_t end = kTranscriptCap;
  while (end > 0 && (static_cast<unsigned char>(masked[end]) & 0xC0) == 0x80) --end;
  return masked.substr(0, end);
}

// The Russian letters alone: А to я are contiguous, while Ё and ё lie outside that range.
bool is_cyrillic_letter(char32_t c) { return c == 0x401 || (c >= 0x410 && c <= 0x44F) || c == 0x451; }

std::vector<std::string> client_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited values are left out rather than followed by a second entry, because which of two
    // equal names a program reads is not certain.
    if (entry.rfind("TERM=", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=dumb");
  env.emplace_back("NO_COLOR=1");
  return env;
}

void child_waiter(platform::Child child, std::shared_ptr<PtyChannel> channel, std::promise<bool> result,
                  std::chrono::milliseconds pause) {
  auto status = child.wait();
  // The result is published before the pause, so the reader can fetch it as soon as it leaves its
  // loop. A failed wait counts as an unsuccessful sign-in. Closing comes after the pause to give
  // the reader time for the client's last output.
  result.set_value(status && status.value().success());
  std::this_thread::sleep_for(pause);
  channel->closed.store(true);
}

void pty_reader(std::future<bool> result, std::shared_ptr<PtyChannel> channel,
                std::shared_ptr<std::atomic<bool>> operation_running, std::shared_ptr<AuthControl> auth,
                std::uint64_t session_id) {
  std::string pending;
  std::string transcript;
  char buf[kReadSize];
  for (;;) {
    pollfd p{channel->master.get(), POLLIN, 0};
    // The 100 ms limit lets a silent terminal still notice that the channel was declared closed.
    const int n = ::poll(&p, 1, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // Looked at only when nothing is waiting to be read, so output already in the terminal is
      // taken in before the loop ends.
      if (channel->closed.load()) break;
      continue;
    }
    const ssize_t got = ::read(channel->master.get(), buf, sizeof buf);
    // O_NONBLOCK, set through the writer, belongs to the open file description that both
    // duplicates share, so this read can return EAGAIN as well.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // On Linux, reading the master fails with EIO once the last slave descriptor is closed, which
    // makes this the usual end of a session.
    if (got <= 0) break;
    const std::string text = util::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(got)));
    pending += text;
    if (transcript.size() < kTranscriptCap + kTranscriptSlack)
      transcript += first_chars(text, kTranscriptCap + kTranscriptSlack - transcript.size());
    if (pending.size() > kPendingCut) pending = std::string(last_chars(pending, kPendingKeep));
    // The whole pending text is cleaned again after each read, so a prompt or an escape sequence
    // split between two reads is recognised once its second part arrives.
    const std::string cleaned = strip_terminal_codes(pending);
    if (auto phase = detect_prompt(cleaned)) {
      std::lock_guard lock(auth->mutex);
      if (auth->session_counter == session_id && is_active_phase(auth->phase)) {
        auth->reason.reset();
        // The client asking for a code again after one was submitted means that the code was
        // refused. The first code prompt finds code_submitted false and sets no reason.
        if (*phase == "code" && auth->code_submitted) auth->reason = "code_wrong";
        auth->code_submitted = false;
        auth->preparing = false;
        auth->phase = *phase;
        auth->message = prompt_message(*phase);
      }
      // Without this the same prompt would be found again on the next read and could undo the
      // "waiting" phase set by an answer. It also limits a later failure's text to what came after
      // the last prompt.
      pending.clear();
      transcript.clear();
    } else if (says_preparing(cleaned)) {
      std::lock_guard lock(auth->mutex);
      // The pending text keeps the phrase, so later reads match it again; the preparing test makes
      // the change once per wait.
      if (auth->session_counter == session_id && auth->phase == "waiting" && !auth->preparing) {
        auth->preparing = true;
        auth->message = kPreparing;
      }
    }
  }

  bool success = false;
  try {
    // Blocks until the waiter has published the client's exit. A promise destroyed without a value
    // throws future_error, which counts as failure.
    success = result.get();
  } catch (const std::future_error&) {
    success = false;
  }
  std::string message;
  // Classified outside the lock from the recent pending text, while the diagnostics below are
  // built from the transcript.
  if (!success) message = classify_failure(strip_terminal_codes(pending));
  // Done before the phase becomes "success", so whoever sees that phase finds the catalog cache
  // already cleared.
  if (success) catalog::clear_cache();
  {
    std::lock_guard lock(auth->mutex);
    const bool current = auth->session_counter == session_id;
    // A final phase (a cancel, the watchdog's time-out) stays until the next
    // begin, however the client then ends.
    if (current && is_active_phase(auth->phase)) {
      if (success) {
        auth->phase = "success";
        auth->message = kSuccess;
        auth->reason.reset();
        auth->diagnostics.clear();
      } else {
        auth->phase = "error";
        // Must precede the next statement, which moves the message away and would leave nothing to
        // compare.
        auth->reason = reason_for_message(message);
        auth->message = std::move(message);
        // The client may repeat what was typed: it is masked before the
        // redaction, which knows only the shapes of secrets.
        const std::vector<std::string_view> typed(auth->typed_secrets.begin(), auth->typed_secrets.end());
        // Escape sequences go first, since they could split a secret and hide it from the mask.
        // The cut follows the masking, and the pattern redaction runs last on what remains.
        auth->diagnostics = redact_transcript(
            cut_transcript(util::mask_typed(strip_terminal_codes(transcript), typed)));
      }
      auth->terminal_writer.reset();
      auth->child_stopper.reset();
    }
    if (current) {
      auth->preparing = false;
      // Runs for a cancelled or timed-out session too, but not after a newer one has begun, whose
      // secrets are still needed for masking.
      wipe_texts(auth->typed_secrets);
    }
  }
  pending.clear();
  transcript.clear();
  // The last step, after the state is settled: login_cancel waits for it, and login_begin refuses
  // a new session until the flag is down.
  operation_running->store(false);
}

void watchdog(std::shared_ptr<AuthControl> auth, std::uint64_t session_id) {
  // The step being timed: the phase, and while waiting whether the client
  // prepares its first sign-in (a step of its own, with its own limit).
  std::optional<std::string> remembered;
  std::chrono::milliseconds tick;
  {
    std::lock_guard lock(auth->mutex);
    tick = auth->timing.tick;
  }
  for (;;) {
    std::this_thread::sleep_for(tick);
    std::lock_guard lock(auth->mutex);
    tick = auth->timing.tick;  // read afresh: a test may shorten it once the step it is about has begun
    // Ends this thread once its session is over or replaced; a new session starts a watchdog of
    // its own.
    if (auth->session_counter != session_id || !is_active_phase(auth->phase)) return;
    const bool preparing = auth->phase == "waiting" && auth->preparing;
    const std::string step = preparing ? "preparing" : auth->phase;
    // On the first tick nothing is remembered, so the count starts at zero. Later, going from
    // "waiting" to "preparing" restarts it, and the minutes of preparation are not charged to the
    // shorter limit.
    if (step != remembered) {
      remembered = step;
      auth->watched_ticks = 0;
    }
    ++auth->watched_ticks;
    const unsigned limit = step == "code"        ? kCodeTicks
                           : step == "waiting"   ? kWaitingTicks
                           : step == "preparing" ? kPreparingTicks
                                                 : kPromptTicks;
    // With a limit of 180, the 180th tick counted in the step is the one that ends it.
    if (auth->watched_ticks < limit) continue;
    // The result is not used: the session becomes an error even if the signal could not be sent.
    // The operation flag stays up until the reader finishes.
    if (auth->child_stopper) (void)auth->child_stopper->stop();
    auth->terminal_writer.reset();
    auth->phase = "error";
    auth->message = kTimedOut;
    // Time spent waiting for the client is put down to Apple's silence, and a prompt left
    // unanswered to the user's own delay.
    auth->reason = step == "waiting" || step == "preparing" ? "apple_no_answer" : "login_timeout";
    return;
  }
}

}  // namespace

Json LoginStatus::to_json() const {
  return Json{{"sessionId", session_id}, {"phase", phase}, {"message", message}, {"reason", json_or_null(reason)}};
}

LoginStatus login_status(AuthControl& auth) {
  std::lock_guard lock(auth.mutex);
  return LoginStatus{auth.session_counter, auth.phase, auth.message, auth.reason};
}

std::string login_diagnostics(AuthControl& auth) {
  std::lock_guard lock(auth.mutex);
  return auth.phase == "error" ? auth.diagnostics : std::string();
}

bool input_allowed(std::string_view phase, std::string_view value) {
  // Sizes are in bytes of UTF-8, not characters.
  if (value.empty() || value.size() > 1024) return false;
  bool control = false;
  bool cyrillic = false;
  util::for_each_code_point(value, [&](char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
    if (is_cyrillic_letter(c)) cyrillic = true;
    return true;
  });
  // A line feed inside the value would reach the client as the end of one answer and the start of
  // another.
  if (control) return false;
  if (phase == "code") {
    if (value.size() != 6) return false;
    for (char c : value)
      if (c < '0' || c > '9') return false;
    return true;
  }
  if (phase == "password") return !cyrillic;
  // Cyrillic letters are refused here and in passwords, which catches a keyboard left in the
  // Russian layout. White space alone does not count as an address.
  if (phase == "email") return !cyrillic && value.size() <= 254 && !util::trim_white_space(value).empty();
  // "starting", "waiting" and the final phases take no input, so a second answer sent before the
  // next prompt is refused.
  return false;
}

app::CmdResult<LoginStatus> login_begin(const std::shared_ptr<AuthControl>& auth,
                                        downloads::DownloadControl& downloads,
                                        const std::optional<std::filesystem::path>& tool) {
  // Held from the phase check until the new session is published, so two simultaneous begins
  // cannot both find the state inactive.
  std::unique_lock lock(auth->mutex);
  if (is_active_phase(auth->phase)) return util::Err{error("auth_busy", "Вход уже выполняется.")};
  if (!tool) return util::Err{error("missing_tool", "Вход в аккаунт недоступен. Переустановите приложение.")};
  // A shared copy, because the reader thread lowers the flag long after this call has returned.
  const auto flag = downloads.operation_running;
  {
    std::lock_guard flags(downloads.flags_mutex);
    if (flag->load() || downloads.installing.load() || downloads.transfer_open.load())
      return util::Err{error("busy", "Дождитесь завершения переноса.")};
    bool expected = false;
    // The exchange tests and claims in one step, so an operation that raised the flag after the
    // check above still wins and this begin is refused.
    if (!flag->compare_exchange_strong(expected, true))
      return util::Err{error("busy", "Дождитесь завершения скачивания или установки.")};
  }
  // Every failure below gives the flag back.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() {
      if (flag) flag->store(false);
    }
  } release{flag};

  auto pty = platform::open_pty(kRows, kCols, false);
  if (!pty) return util::Err{error("auth_start", "Не удалось подготовить защищённый ввод.")};
  platform::SpawnSpec spec;
  spec.program = *tool;
  spec.args = {"auth", "login"};
  spec.terminal_fd = pty->slave.get();
  spec.new_session = true;
  // The program's exit asks it to end first, as a cancel does with the hang-up.
  spec.term_grace = downloads::kClientEndGrace;
  spec.env = client_environment();
  auto started = platform::Child::spawn(spec);
  if (!started) return util::Err{error("auth_start", "Не удалось запустить вход в Apple Account.")};
  platform::Child child = std::move(started).value();
  // The client has its own copy by now. If the parent kept this one open, the reader would not see
  // the terminal hang up when the client ends.
  pty->slave.reset();
  auto stopper = std::make_shared<ChildStopper>(child.signaller());

  auto channel = std::make_shared<PtyChannel>();
  // Duplicated with close-on-exec, so programs started later do not inherit the terminal.
  channel->master.reset(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!channel->master) {
    // The client is already running at this point, so returning an error alone would leave it
    // behind.
    stopper->end(auth->timing.hangup_grace);
    return util::Err{error("auth_start", "Не удалось открыть канал авторизации.")};
  }
  auto writer = std::make_shared<platform::UniqueFd>(std::move(pty->master));
  // An answer is written under the state's lock: a client that stopped
  // reading must not block it, so writes never wait.
  if (!*writer || ::fcntl(writer->get(), F_SETFL, ::fcntl(writer->get(), F_GETFL) | O_NONBLOCK) != 0) {
    stopper->end(auth->timing.hangup_grace);
    return util::Err{error("auth_start", "Не удалось открыть канал ввода.")};
  }

  auth->terminal_writer = writer;
  auth->child_stopper = stopper;
  auth->code_submitted = false;
  auth->preparing = false;
  auth->watched_ticks = 0;
  wipe_texts(auth->typed_secrets);
  auth->message = kStarting;
  auth->phase = "starting";
  // The first session gets number 1. From here on, threads of an earlier session fail their number
  // check and leave the state alone.
  auth->session_counter += 1;
  auth->reason.reset();
  // Copied under the lock: once the threads run, the reader may change the phase before this call
  // returns.
  const LoginStatus status{auth->session_counter, auth->phase, auth->message, auth->reason};
  const auto pause = auth->timing.end_pause;
  lock.unlock();

  release.flag.reset();  // the reader gives it back from here on
  std::promise<bool> result;
  auto future = result.get_future();
  // The threads are detached and share ownership of what they use, so none of them depends on this
  // call's stack.
  std::thread(child_waiter, std::move(child), channel, std::move(result), pause).detach();
  std::thread(pty_reader, std::move(future), channel, flag, auth, status.session_id).detach();
  std::thread(watchdog, auth, status.session_id).detach();
  return status;
}

app::CmdResult<util::Unit> login_input(AuthControl& auth, bool prepare_ready, std::uint64_t session_id,
                                       std::string value) {
  // Neither the value nor its copy outlives the call.
  struct Wipe {
    std::string& v;
    ~Wipe() { wipe_text(v); }
  } wipe{value};
  std::lock_guard lock(auth.mutex);
  // Just the password step needs the prepared files; an address can be entered while they are
  // still being fetched.
  if (auth.phase == "password" && !prepare_ready)
    return util::Err{error("login_prepare", "Файлы для входа ещё готовятся.")};
  // The session number rejects an answer typed for an earlier sign-in, which would otherwise go to
  // the current client.
  if (session_id != auth.session_counter || !input_allowed(auth.phase, value))
    return util::Err{error("auth_input", kInputRefused)};
  if (!auth.terminal_writer) return util::Err{error("auth_closed", "Окно входа уже закрыто.")};
  std::string line = value + "\n";
  ssize_t written;
  do {
    written = ::write(auth.terminal_writer->get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  wipe_text(line);
  // A partial write counts as failure: a six-digit code must write exactly 7 bytes, the line feed
  // included. The phase stays unchanged.
  if (written != static_cast<ssize_t>(value.size() + 1))
    return util::Err{error("auth_input", "Не удалось передать данные. Начните вход заново.")};
  // One answer can add two entries, the value and its trimmed form, so room for both is required:
  // with 14 stored the test passes, with 15 it does not.
  if ((auth.phase == "password" || auth.phase == "code") && auth.typed_secrets.size() + 2 <= kMaxTypedSecrets) {
    auth.typed_secrets.reserve(kMaxTypedSecrets);  // never moved: no stray copy is left behind
    auth.typed_secrets.push_back(value);
    // A client may repeat it trimmed.
    if (const auto trimmed = util::trim_white_space(value); !trimmed.empty() && trimmed.size() != value.size())
      auth.typed_secrets.emplace_back(trimmed);
  }
  // Reads the phase being answered, so it has to come before the phase becomes "waiting".
  auth.code_submitted = auth.phase == "code";
  auth.preparing = false;
  auth.phase = "waiting";
  auth.message = kWaiting;
  auth.reason.reset();
  return util::Unit{};
}

app::CmdResult<util::Unit> login_cancel(AuthControl& auth, const std::atomic<bool>& operation_running,
                                        std::uint64_t session_id) {
  std::chrono::milliseconds look;
  {
    std::lock_guard lock(auth.mutex);
    // A stale number or a session already over is answered with success, so repeating a cancel
    // does no harm.
    if (session_id != auth.session_counter || !is_active_phase(auth.phase)) return util::Unit{};
    // When the signal fails, nothing has been changed yet: the session stays active and can be
    // cancelled again.
    if (auth.child_stopper && !auth.child_stopper->stop())
      return util::Err{error("auth_cancel", "Не удалось остановить вход. Попробуйте ещё раз.")};
    auth.terminal_writer.reset();
    auth.phase = "cancelled";
    auth.message = kCancelled;
    look = auth.timing.cancel_look;
  }
  // The waiting happens without the lock, because the reader needs it to settle the state before
  // it lowers the flag.
  for (int i = 0; i < kCancelLooks; ++i) {
    if (!operation_running.load()) return util::Unit{};
    std::this_thread::sleep_for(look);
  }
  return util::Err{error("auth_cancel", "Вход ещё останавливается. Повторите попытку через несколько секунд.")};
}

// The table is built once, on first use. Cancel is the one command marked async, as it can wait
// for seconds while the client ends; the others return without such a wait.
const std::vector<app::Command>& login_commands() {
  using app::Call;
  using app::Runs;
  static const std::vector<app::Command> table = {
      {"apple_login_begin", Runs::sync,
       [](Call& c) {
         auto auth = c.state<AuthControl>("state");
         auto downloads = c.state<downloads::DownloadControl>("downloads");
         // The tool is looked up at each begin, and a failed lookup reaches login_begin as an
         // empty path, which it reports as "missing_tool".
         return app::answer(login_begin(auth, *downloads, process::find_tool("ipatool")),
                            [](LoginStatus&& s) { return s.to_json(); });
       }},
      {"apple_login_input", Runs::sync,
       [](Call& c) {
         auto session_id = c.arg<std::uint64_t>("sessionId");
         auto value = c.arg<std::string>("value");
         auto auth = c.state<AuthControl>("state");
         auto prepare = c.state<login_prepare::PrepareControl>("prepare");
         return app::answer(login_input(*auth, prepare->is_ready(), session_id, std::move(value)),
                            [](util::Unit) { return Json(); });
       }},
      {"apple_login_status", Runs::sync,
       [](Call& c) { return app::ok(login_status(*c.state<AuthControl>("state")).to_json()); }},
      {"apple_login_diagnostics", Runs::sync,
       [](Call& c) { return app::ok(Json(login_diagnostics(*c.state<AuthControl>("state")))); }},
      {"apple_login_cancel", Runs::async,
       [](Call& c) {
         auto session_id = c.arg<std::uint64_t>("sessionId");
         auto auth = c.state<AuthControl>("state");
         auto downloads = c.state<downloads::DownloadControl>("downloads");
         return app::answer(login_cancel(*auth, *downloads->operation_running, session_id),
                            [](util::Unit) { return Json(); });
       }},
  };
  return table;
}

}  // namespace tamrisk::auth
