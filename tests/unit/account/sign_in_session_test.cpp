// The sign-in session under a pseudo-terminal, against the bundled client and
// small scripts acting out what a client may do.
#include "account/auth_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "account/auth_failure.hpp"
#include "downloads/downloads.hpp"
#include "support/appstore.hpp"
#include "support/test_support.hpp"

namespace tamrisk::auth {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::fs::path;

class SignInSession : public ::testing::Test {
 protected:
  SignInSession() {
    Json account = test::AppStoreFolder::account("anna@example.com");
    Json locked = test::AppStoreFolder::account("locked@example.com");
    locked["loginFailure"] = "locked";
    Json limited = test::AppStoreFolder::account("limit@example.com");
    limited["loginFailure"] = "rate_limit";
    Json silent = test::AppStoreFolder::account("far@example.com");
    silent["loginFailure"] = "no_answer";
    folder.write(Json{{"accounts", Json::array({account, locked, limited, silent})}, {"apps", Json::array()}});
    auth->timing.hangup_grace = 300ms;
    auth->timing.end_pause = 100ms;
  }
  ~SignInSession() override {
    // Whatever a test left running ends before the next one starts.
    (void)login_cancel(*auth, *downloads.operation_running, auth->session_counter);
    eventually([&] { return !downloads.operation_running->load(); });
  }

  path script(const std::string& body) {
    const path p = folder.root() / "client";
    test::write_script(p, "#!/bin/sh\n" + body);
    return p;
  }
  LoginStatus begin(const path& tool) {
    auto r = login_begin(auth, downloads, tool);
    if (!r) ADD_FAILURE() << r.error().code << " " << r.error().message;
    return r ? r.value() : LoginStatus{};
  }
  bool reaches(const std::string& phase, std::chrono::milliseconds limit = 60s) {
    const bool ok = eventually([&] { return login_status(*auth).phase == phase; }, limit);
    if (!ok) ADD_FAILURE() << "phase " << login_status(*auth).phase << ", wanted " << phase;
    return ok;
  }
  // The session is over once its reader gave the operation flag back.
  bool ended() { return eventually([&] { return !downloads.operation_running->load(); }); }
  void input(const std::string& value) {
    auto r = login_input(*auth, true, auth->session_counter, value);
    ASSERT_TRUE(r) << r.error().code;
  }
  // The watchdog's tick, taken by it at its next tick. A test shortens it only
  // once the step it is about has begun: the steps before keep their limits
  // in full, however slowly a busy machine runs the client.
  void set_tick(std::chrono::milliseconds tick) {
    std::lock_guard lock(auth->mutex);
    auth->timing.tick = tick;
  }
  // Takes the first preparation as watched for `ticks` of the watchdog, as if
  // that long had gone by, once the watchdog times it as a step of its own,
  // and waits until the watchdog has judged it once more. The watchdog keeps
  // its own tick: no limit is raced against a busy machine.
  bool preparing_past(unsigned ticks) {
    unsigned seen = 0;
    const auto watched = [&] {
      std::lock_guard lock(auth->mutex);
      return auth->watched_ticks;
    };
    // A tick after the preparation was seen starts it as a step of its own.
    return eventually([&] {
             std::lock_guard lock(auth->mutex);
             seen = auth->watched_ticks;
             return auth->preparing;
           }, 600s) &&
           eventually([&] {
             std::lock_guard lock(auth->mutex);
             if (!auth->preparing || auth->watched_ticks == seen) return false;
             auth->watched_ticks = std::max(auth->watched_ticks, ticks);
             return true;
           }, 600s) &&
           eventually([&] { return watched() > ticks || !is_active_phase(login_status(*auth).phase); }, 600s);
  }

  test::AppStoreFolder folder;
  std::shared_ptr<AuthControl> auth = std::make_shared<AuthControl>();
  downloads::DownloadControl downloads;
};

TEST_F(SignInSession, BeforeAnyBeginTheStatusIsIdle) {
  EXPECT_EQ(login_status(*auth).to_json().dump(), R"({"sessionId":0,"phase":"idle","message":"","reason":null})");
  EXPECT_EQ(login_diagnostics(*auth), "");
}

TEST_F(SignInSession, BundledClientSignsInWithPasswordAndCode) {
  const auto started = begin(test::ipatool_path());
  EXPECT_EQ(started.to_json().dump(),
            R"({"sessionId":1,"phase":"starting","message":"Подготавливаем вход…","reason":null})");
  ASSERT_TRUE(reaches("email"));
  EXPECT_EQ(login_status(*auth).message, "Введите адрес или номер телефона Apple Account.");
  input("anna@example.com");
  ASSERT_TRUE(reaches("password"));
  // The password waits for the client's sign-in files.
  auto early = login_input(*auth, false, 1, "secret");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "login_prepare");
  input("secret");
  ASSERT_TRUE(reaches("code"));
  EXPECT_EQ(login_status(*auth).reason, std::nullopt);
  input("123456");
  ASSERT_TRUE(reaches("success"));
  EXPECT_EQ(login_status(*auth).message, "Вход выполнен. Проверяем аккаунт…");
  EXPECT_TRUE(ended());
  EXPECT_EQ(login_diagnostics(*auth), "");
  EXPECT_TRUE(test::fs::exists(folder.sap() / "account.json"));
}

TEST_F(SignInSession, BundledClientFailuresEndInTheirMessages) {
  struct Case {
    std::string email, password, code, reason;
  };
  const std::vector<Case> cases = {
      {"anna@example.com", "Wrong-Pass-7", "", "password_wrong"},
      {"anna@example.com", "secret", "654321", "code_wrong"},
      {"locked@example.com", "secret", "", "account_locked"},
      {"limit@example.com", "secret", "", "apple_limit"},
      {"far@example.com", "secret", "", "apple_no_answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " " + c.reason);
    begin(test::ipatool_path());
    ASSERT_TRUE(reaches("email"));
    input(c.email);
    ASSERT_TRUE(reaches("password"));
    input(c.password);
    if (!c.code.empty()) {
      ASSERT_TRUE(reaches("code"));
      input(c.code);
    }
    ASSERT_TRUE(reaches("error"));
    ASSERT_TRUE(ended());
    const auto s = login_status(*auth);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(reason_for_message(s.message), c.reason);
    const std::string diagnostics = login_diagnostics(*auth);
    EXPECT_NE(diagnostics.find("error="), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(c.password), std::string::npos) << diagnostics;
  }
}

TEST_F(SignInSession, PromptsInColourCapitalsOrSplitAreRecognised) {
  const path go = folder.root() / "go";
  begin(script("printf '\\033[1;31mENTER APPLE ID:\\033[0m '; read e\n"
               "printf 'Enter pass'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
               "printf 'word: '; read p; exit 0\n"));
  ASSERT_TRUE(reaches("email"));
  input("anna@example.com");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(login_status(*auth).phase, "waiting");
  test::write_file(go, "");
  ASSERT_TRUE(reaches("password"));
  input("secret");
  EXPECT_TRUE(reaches("success"));
}

TEST_F(SignInSession, ACodeAskedAgainCarriesTheReasonOnce) {
  const path go = folder.root() / "go";
  begin(script("printf 'Enter 2FA code: '; read c\nprintf 'Enter 2FA code: '; read c\n"
               "printf 'Enter 2FA code: '; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
               "printf 'Enter 2FA code: '; read c; exit 0\n"));
  ASSERT_TRUE(reaches("code"));
  // Five digits or a letter change nothing.
  for (const std::string bad : {"12345", "12345a"}) {
    auto r = login_input(*auth, true, 1, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "auth_input");
    EXPECT_EQ(login_status(*auth).phase, "code");
  }
  input("111111");
  ASSERT_TRUE(reaches("code"));
  EXPECT_EQ(login_status(*auth).reason, "code_wrong");
  input("222222");
  ASSERT_TRUE(eventually([&] { return login_status(*auth).phase == "code" && auth->code_submitted == false; }));
  test::write_file(go, "");
  // The fourth prompt comes without a code sent in between.
  EXPECT_TRUE(eventually([&] { return !login_status(*auth).reason.has_value(); }));
  EXPECT_EQ(login_status(*auth).phase, "code");
  input("333333");
  EXPECT_TRUE(reaches("success"));
}

TEST_F(SignInSession, ExitWithoutAPromptIsASuccess) {
  begin(script("exit 0\n"));
  EXPECT_TRUE(reaches("success"));
  EXPECT_TRUE(ended());
}

TEST_F(SignInSession, TheTerminalIs24By120AndDoesNotEchoAnswers) {
  const std::string password = "Sekret-42xyz";
  ::testing::internal::CaptureStderr();
  begin(script("echo \"size $(stty size) term $TERM colour $NO_COLOR\"\n"
               "printf 'Enter password: '; read p\n"
               "echo \"client read ${#p} characters\"; echo 'failed: error=\"bad login\" +7 (999) 123-45-67'\n"
               "echo '+7 (999) 123-45-67'; echo 'mail ivan@mail.ru'; exit 1\n"));
  ASSERT_TRUE(reaches("password"));
  input(password);
  const bool finished = reaches("error") && ended();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find(password), std::string::npos);
  ASSERT_TRUE(finished);
  EXPECT_EQ(login_status(*auth).reason, "password_wrong");
  const std::string d = login_diagnostics(*auth);
  EXPECT_EQ(d.find(password), std::string::npos) << d;
  EXPECT_NE(d.find("client read 12 characters"), std::string::npos) << d;
  EXPECT_NE(d.find("\n[цифры скрыты]\n"), std::string::npos) << d;
  EXPECT_NE(d.find("mail i***@mail.ru"), std::string::npos) << d;
  // The first line was before the prompt: not part of the diagnostics.
  EXPECT_EQ(d.find("size"), std::string::npos) << d;
}

TEST_F(SignInSession, TheTerminalSizeAndEnvironmentReachTheClient) {
  begin(script("case \"$(stty -a)\" in *' -echo '*) e=off;; *) e=on;; esac\n"
               "echo \"size $(stty size) term $TERM colour $NO_COLOR echo $e error=\"; exit 3\n"));
  ASSERT_TRUE(reaches("error"));
  ASSERT_TRUE(ended());
  EXPECT_NE(login_diagnostics(*auth).find("size 24 120 term dumb colour 1 echo off"), std::string::npos)
      << login_diagnostics(*auth);
}

TEST_F(SignInSession, BusyAndStaleRequestsAreRefused) {
  downloads.operation_running->store(true);
  auto busy = login_begin(auth, downloads, test::ipatool_path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "busy");
  EXPECT_EQ(busy.error().message, "Дождитесь завершения переноса.");
  downloads.operation_running->store(false);

  auto missing = login_begin(auth, downloads, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "missing_tool");
  EXPECT_FALSE(downloads.operation_running->load());

  begin(script("printf 'Enter password: '; read p; sleep 30\n"));
  ASSERT_TRUE(reaches("password"));
  auto again = login_begin(auth, downloads, test::ipatool_path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "auth_busy");
  auto stale = login_input(*auth, true, 0, "secret");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "auth_input");
  EXPECT_TRUE(login_cancel(*auth, *downloads.operation_running, 0));
  EXPECT_EQ(login_status(*auth).phase, "password");
}

TEST_F(SignInSession, CancelOnlyHangsUpAndAClientThatIgnoresItStaysCancelled) {
  auth->timing.cancel_look = 5ms;
  const path pid = folder.root() / "pid";
  const auto s = begin(script("echo $$ > " + pid.string() +
                              "\ntrap 'echo hup >> " + (folder.root() / "hups").string() +
                              "' HUP\nprintf 'Enter Apple ID: '\nwhile :; do sleep 0.05; done\n"));
  ASSERT_TRUE(reaches("email"));
  auto r = login_cancel(*auth, *downloads.operation_running, s.session_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), app::CommandError("auth_cancel", "Вход ещё останавливается. Повторите попытку через несколько секунд."));
  EXPECT_EQ(login_status(*auth).phase, "cancelled");
  EXPECT_EQ(login_status(*auth).message, "Вход отменён.");
  ASSERT_TRUE(eventually([&] { return test::fs::exists(folder.root() / "hups"); }));
  // Not killed: the client still runs and the session still holds the flag.
  const int client = test::read_pid(pid);
  EXPECT_TRUE(test::process_exists(client));
  EXPECT_TRUE(downloads.operation_running->load());
  auto closed = login_input(*auth, true, s.session_id, "anna@example.com");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "auth_input");
  ::kill(client, SIGKILL);
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(*auth).phase, "cancelled");
}

TEST_F(SignInSession, AFinalPhaseStaysHoweverTheClientThenEnds) {
  // A client that takes the hang-up for a clean exit: the session stays cancelled.
  // However long a busy machine takes the client to its end.
  auth->timing.cancel_look = 600ms;
  const auto s = begin(script("trap 'exit 0' HUP\nprintf 'Enter Apple ID: '\nwhile :; do sleep 0.05; done\n"));
  ASSERT_TRUE(reaches("email"));
  ASSERT_TRUE(login_cancel(*auth, *downloads.operation_running, s.session_id));
  EXPECT_FALSE(downloads.operation_running->load());
  EXPECT_EQ(login_status(*auth).phase, "cancelled");
  EXPECT_EQ(login_status(*auth).reason, std::nullopt);

  // The watchdog's time-out stays too when the hung-up client exits cleanly.
  begin(script("trap 'exit 0' HUP\nprintf 'Enter password: '\nwhile :; do sleep 0.05; done\n"));
  ASSERT_TRUE(reaches("password"));
  set_tick(1ms);
  ASSERT_TRUE(reaches("error", 600s));
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(*auth).phase, "error");
  EXPECT_EQ(login_status(*auth).reason, "login_timeout");
}

TEST_F(SignInSession, AClientThatStopsReadingNeverBlocksAnAnswer) {
  begin(script("while :; do printf 'Enter password: '; sleep 0.005; done\n"));
  const std::string value(1000, 'x');
  std::optional<app::CommandError> refused;
  for (int i = 0; i < 400 && !refused; ++i) {
    ASSERT_TRUE(reaches("password"));
    auto r = login_input(*auth, true, auth->session_counter, value);
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "auth_input");
  EXPECT_EQ(refused->message, "Не удалось передать данные. Начните вход заново.");
}

TEST_F(SignInSession, TheWatchdogEndsStepsThatTakeTooLong) {
  begin(script("printf 'Enter password: '; read p; exec sleep 30\n"));
  ASSERT_TRUE(reaches("password"));
  input("secret");
  set_tick(1ms);
  ASSERT_TRUE(reaches("error", 600s));
  EXPECT_EQ(login_status(*auth).reason, "apple_no_answer");
  EXPECT_EQ(login_status(*auth).message, "Время ожидания истекло. Попробуйте войти ещё раз.");
  ASSERT_TRUE(ended());

  set_tick(1s);
  begin(script("printf 'Enter password: '; exec sleep 30\n"));
  ASSERT_TRUE(reaches("password"));
  set_tick(1ms);
  ASSERT_TRUE(reaches("error", 600s));
  EXPECT_EQ(login_status(*auth).reason, "login_timeout");
  EXPECT_TRUE(ended());
}

TEST_F(SignInSession, WhatWasTypedIsMaskedWhereverTheClientRepeatsIt) {
  // A client that repeats the password (trimmed, as a shell reads it) and the
  // code in its failure, in the middle of a line the redaction would
  // otherwise keep as it is.
  begin(script("printf 'Enter password: '; read p; printf 'Enter 2FA code: '; read c\n"
               "echo \"ipatool: the verification code $c was not accepted for $p\"\n"
               "echo 'failed to log in: error=\"the verification code was not accepted\"'; exit 1\n"));
  ASSERT_TRUE(reaches("password"));
  input(" Pa55 word! ");
  ASSERT_TRUE(reaches("code"));
  input("493817");
  ASSERT_TRUE(reaches("error"));
  ASSERT_TRUE(ended());
  EXPECT_EQ(login_status(*auth).reason, "code_wrong");
  const std::string d = login_diagnostics(*auth);
  EXPECT_EQ(d.find("Pa55 word!"), std::string::npos) << d;
  EXPECT_EQ(d.find("493817"), std::string::npos) << d;
  EXPECT_NE(d.find("the verification code *** was not accepted for ***"), std::string::npos) << d;
  {
    std::lock_guard lock(auth->mutex);
    EXPECT_TRUE(auth->typed_secrets.empty()) << "nothing typed is kept once the session ended";
  }

  // A password beyond ASCII repeated escaped to ASCII (Go's %+q, a JSON body)
  // and form-encoded, as a client may print what it sent.
  begin(script("printf 'Enter password: '; read p\n"
               "echo 'refused \"p\\u00e4ssw\\u00f6rd 1z&\"'\n"
               "echo 'body {\"password\":\"p\\u00e4ssw\\u00f6rd 1z&\"}'\n"
               "echo 'body password=p%C3%A4ssw%C3%B6rd+1z%26&code=1'\n"
               "echo 'failed to log in: error=\"no\"'; exit 1\n"));
  ASSERT_TRUE(reaches("password"));
  input("p\u00e4ssw\u00f6rd 1z&");
  ASSERT_TRUE(reaches("error"));
  ASSERT_TRUE(ended());
  const std::string wide = login_diagnostics(*auth);
  EXPECT_EQ(wide.find("1z"), std::string::npos) << wide;
  EXPECT_NE(wide.find("refused \"***\""), std::string::npos) << wide;
  EXPECT_NE(wide.find("password=***&code"), std::string::npos) << wide;
}

TEST_F(SignInSession, APasswordRepeatedAcrossTheTranscriptsEndIsMaskedWhole) {
  // The transcript keeps the start of the output (16,384 bytes): a password
  // that the client repeats across that edge is masked before the cut, so no
  // part of it stays. Each line reaches the terminal as 11 bytes ("\r\n").
  begin(script("printf 'Enter password: '; read p\n"
               "i=0; while [ $i -lt 1489 ]; do printf 'xxxxxxxxx\\n'; i=$((i+1)); done\n"
               "printf 'x %s\\n' \"$p\"\n"
               "echo 'failed to log in: error=\"no\"'; exit 1\n"));
  ASSERT_TRUE(reaches("password"));
  input("Pa55word!");
  ASSERT_TRUE(reaches("error"));
  ASSERT_TRUE(ended());
  const std::string d = login_diagnostics(*auth);
  EXPECT_EQ(d.find("Pa5"), std::string::npos) << d.substr(d.size() > 200 ? d.size() - 200 : 0);
  EXPECT_NE(d.find("x ***"), std::string::npos) << d.substr(d.size() > 200 ? d.size() - 200 : 0);
  EXPECT_LE(d.size(), 16384u);
}

TEST_F(SignInSession, APreparingClientIsNotCutAtTheUsualWaitButAHangStillEnds) {
  const path go = folder.root() / "go";
  const std::string client =
      "printf 'Enter password: '; read p\n"
      "echo 'preparing authentication; the first login may take a few minutes'\n"
      "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
      "printf 'Enter 2FA code: '; read c; exit 0\n";
  const auto preparing = [&] {
    std::lock_guard lock(auth->mutex);
    return auth->preparing;
  };
  begin(script(client));
  ASSERT_TRUE(reaches("password"));
  input("secret");
  ASSERT_TRUE(eventually(preparing));
  // Well past the limit of an answer awaited, the session still waits, and
  // says what it waits for.
  ASSERT_TRUE(preparing_past(360));
  const auto waiting = login_status(*auth);
  EXPECT_EQ(waiting.phase, "waiting");
  EXPECT_EQ(waiting.message, "Готовим первый вход. Это нужно один раз на этом компьютере и может занять несколько минут.");
  test::write_file(go, "");
  ASSERT_TRUE(reaches("code"));
  EXPECT_EQ(login_status(*auth).message, "Введите шестизначный код с доверенного устройства Apple.");
  input("123456");
  ASSERT_TRUE(reaches("success"));
  ASSERT_TRUE(ended());

  // A preparation that never ends is cut at its own limit, as no answer.
  std::error_code ec;
  test::fs::remove(go, ec);
  set_tick(1s);
  begin(script(client));
  ASSERT_TRUE(reaches("password"));
  input("secret");
  ASSERT_TRUE(eventually(preparing));
  set_tick(1ms);
  ASSERT_TRUE(reaches("error", 600s));
  EXPECT_EQ(login_status(*auth).reason, "apple_no_answer");
  EXPECT_EQ(login_status(*auth).message, "Время ожидания истекло. Попробуйте войти ещё раз.");
  {
    std::lock_guard lock(auth->mutex);
    EXPECT_EQ(auth->watched_ticks, 900u) << "cut at the preparation's limit, not the wait's";
  }
  ASSERT_TRUE(ended());
}

// Upstream makes its cache folders before it fetches Apple's files and its
// signing runtime; a first preparation that failed or was cut leaves them
// behind. A failed fetch says that the sign-in files could not be downloaded
// (and, when the server limits them, that it does), whatever status the
// server answered with: no password was checked. The next sign-in is still
// the first: it says so and is waited for past the limit of an ordinary
// answer. Once one got past the preparation, the next is an
// ordinary sign-in again, though upstream says at every one that it prepares.
TEST_F(SignInSession, AFirstPreparationThatDidNotFinishStaysTheFirst) {
  const std::string first = "Готовим первый вход. Это нужно один раз на этом компьютере и может занять несколько минут.";
  const auto to_password = [&] {
    begin(test::ipatool_path());
    ASSERT_TRUE(reaches("email"));
    input("anna@example.com");
    ASSERT_TRUE(reaches("password"));
    input("secret");
  };
  const std::string files = "Не удалось скачать файлы для входа. Проверьте подключение к интернету";
  const std::string limited = "Не удалось скачать файлы для входа: Apple временно ограничила скачивание.";
  const struct {
    const char* name;
    const char* file;  // of the stand-in: how its first preparation fails
    const char* value;
    std::string message;  // its start; empty: the sign-in is cancelled while it fetches
    const char* folder;   // what upstream made before it failed
  } cases[] = {
      {"the runtime's address does not resolve", "runtime_failure", "dns", files, "unicorn"},
      {"Apple's files limited", "assets_failure", "range 429 Too Many Requests", limited, "sap"},
      {"Apple's image unavailable", "assets_failure", "open 503 Service Unavailable", files, "sap"},
      {"Apple's image failing", "assets_failure", "range 500 Internal Server Error", files, "sap"},
      {"cancelled while it fetched", "prepare_hang", "", "", "unicorn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeUpstream fake;
    fake.account("anna@example.com", "secret", "123456");
    const auto fetching = [&] { return test::fs::exists(fake.apple() / "fetching"); };
    fake.set(c.file, c.value);
    ASSERT_NO_FATAL_FAILURE(to_password());
    if (!c.message.empty()) {
      ASSERT_TRUE(reaches("error"));
      const auto s = login_status(*auth);
      EXPECT_EQ(s.reason, "prepare_failed");
      EXPECT_EQ(s.message.rfind(c.message, 0), 0u) << s.message;
      test::fs::remove(fake.apple() / c.file);
    } else {
      ASSERT_TRUE(eventually(fetching));
      (void)login_cancel(*auth, *downloads.operation_running, auth->session_counter);
      EXPECT_EQ(login_status(*auth).phase, "cancelled");
    }
    ASSERT_TRUE(ended());
    ASSERT_TRUE(test::fs::exists(fake.upstream_cache() / c.folder)) << "upstream made its folder";
    EXPECT_FALSE(test::fs::exists(fake.sap() / "upstream-prepared"));

    // The next one fetches again, for longer than Apple's answer is awaited.
    fake.set("prepare_hang", "");
    test::fs::remove(fake.apple() / "fetching");
    ASSERT_NO_FATAL_FAILURE(to_password());
    ASSERT_TRUE(eventually([&] { return fetching() && login_status(*auth).message == first; }))
        << login_status(*auth).to_json().dump();
    ASSERT_TRUE(preparing_past(360)) << login_status(*auth).to_json().dump();
    EXPECT_EQ(login_status(*auth).phase, "waiting");
    test::fs::remove(fake.apple() / "prepare_hang");
    ASSERT_TRUE(reaches("code", 60s));
    input("123456");
    ASSERT_TRUE(reaches("success"));
    ASSERT_TRUE(ended());
    EXPECT_TRUE(test::fs::exists(fake.runtime_library()));

    // Prepared: upstream is held once it said that it prepares, and the
    // sign-in waits for Apple as usual meanwhile.
    fake.set("hold", "");
    ASSERT_NO_FATAL_FAILURE(to_password());
    ASSERT_TRUE(eventually([&] {
      return test::fs::exists(fake.apple() / "held") && login_status(*auth).phase == "waiting";
    }));
    EXPECT_EQ(login_status(*auth).message, "Проверяем данные у Apple.");
    test::fs::remove(fake.apple() / "hold");
    ASSERT_TRUE(reaches("code"));
    input("123456");
    ASSERT_TRUE(reaches("success"));
    ASSERT_TRUE(ended());
  }
}

TEST(SignInInput, RulesByPhase) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"code", "123456", true},
      {"code", "12345", false},
      {"code", "12345a", false},
      {"code", "١٢٣٤٥٦", false},
      {"password", "123456", true},
      {"password", "paroль", false},
      {"password", "пароль", false},
      {"password", "pass\tword", false},
      {"password", std::string(1025, 'x'), false},
      {"password", "", false},
      {"email", std::string(250, 'a') + "@b.c", true},
      {"email", std::string(251, 'a') + "@b.c", false},
      {"email", "   ", false},
      {"email", " anna@example.com ", true},
      {"email", "анна@example.com", false},
      {"starting", "anna@example.com", false},
      {"waiting", "123456", false},
  };
  for (const auto& [phase, value, allowed] : cases) EXPECT_EQ(input_allowed(phase, value), allowed) << phase << " " << value;
}

}  // namespace
}  // namespace tamrisk::auth
