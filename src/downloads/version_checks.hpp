// Version and purchase checks: whether the signed-in Apple ID can obtain one
// version of an app ("get-version-metadata") or the app at all
// ("list-versions"). Whatever goes wrong while talking to Apple is a verdict,
// not an error: the client's failure texts are sorted by one rule set into
// "unavailable", "unknown" or a stop with a reason and a Russian message.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "downloads/appstore_client.hpp"
#include "downloads/downloads.hpp"
#include "util/json.hpp"

namespace tamrisk::downloads {

// Why a check stopped: a snake_case code and the Russian message shown.
struct CheckStop {
  std::string_view code;
  std::string_view message;
  bool operator==(const CheckStop&) const = default;
};

// The answer of one check.
struct CheckVerdict {
  enum class Kind { available, unavailable, unknown, stop, cancelled };
  Kind kind = Kind::unknown;
  CheckStop stop;  // with Kind::stop only

  static CheckVerdict available() { return {Kind::available, {}}; }
  static CheckVerdict unavailable() { return {Kind::unavailable, {}}; }
  static CheckVerdict unknown() { return {Kind::unknown, {}}; }
  static CheckVerdict stopped(CheckStop s) { return {Kind::stop, s}; }
  static CheckVerdict cancelled() { return {Kind::cancelled, {}}; }
  bool operator==(const CheckVerdict&) const = default;
};

// The verdict of get-version-metadata, with the display version when available.
struct VersionVerdict {
  CheckVerdict verdict;
  std::optional<std::string> version;
  bool operator==(const VersionVerdict&) const = default;
};

namespace check_stops {
inline constexpr CheckStop kToolBroken{
    "tool", "Проверка не запустилась на этом компьютере. Переустановите программу; если не поможет — напишите нам."};
inline constexpr CheckStop kSignInAgain{"apple_login",
                                        "Apple просит войти заново. Войдите в Apple ID и продолжите проверку."};
inline constexpr CheckStop kRate{"rate", "Apple ограничила частоту запросов. Проверенное сохранено, продолжите позже."};
inline constexpr CheckStop kNetwork{"network",
                                    "Нет связи с Apple. Проверенное сохранено, проверьте интернет и продолжите."};
// Apple's own server failed: the stop of a lost connection, in its own words.
inline constexpr CheckStop kAppleServer{"network",
                                        "Сервер Apple ответил ошибкой. Проверенное сохранено, продолжите позже."};
inline constexpr CheckStop kTimeout{"network", "Apple не ответила вовремя. Проверенное сохранено, продолжите позже."};
inline constexpr CheckStop kToolMissing{"tool", "Проверка недоступна. Переустановите приложение."};
inline constexpr CheckStop kPreparing{"network",
                                      "Программа ещё готовит файлы для связи с Apple. Повторите немного позже."};
inline constexpr CheckStop kVersionSignIn{"apple_login", "Войдите в Apple ID, чтобы проверить версии."};
inline constexpr CheckStop kPurchaseSignIn{"apple_login", "Войдите в Apple ID, чтобы проверить доступность."};
}  // namespace check_stops

// The rule set over the answer's error texts (the string values of "error" in
// the lines that are objects, ASCII lower-cased); nothing when there are none.
std::optional<CheckVerdict> classify_check_error(const std::vector<Json>& lines);

// Whether `text` names the HTTP status `code` ("http 429", "status: 429", ...),
// not followed by a further digit.
bool reports_http_status(std::string_view text, std::string_view code);
// Whether `text` (lower-cased) tells that Apple's server failed: an HTTP
// status from 500 to 599 named so, or the bundled client's words for it.
bool reports_server_error(std::string_view text);

// The answer of "list-versions": available when some line lists external
// version identifiers.
CheckVerdict parse_version_list(bool success, std::string_view output);
// The answer of "get-version-metadata": available with its display version.
VersionVerdict parse_version_check(bool success, std::string_view output);

// A failed client run as a stop: a time-out is "network", anything else "tool".
CheckStop stop_for_failed_run(const app::CommandError& error);

// The ids of the two commands; "invalid" with their own messages.
std::optional<app::CommandError> check_version_ids(std::string_view app_store_id, std::string_view external_version_id);
std::optional<app::CommandError> check_purchase_id(std::string_view app_store_id);

// {"status", "version", "stop"} and {"status", "stop"}; a stop is [code, message].
Json version_check_json(const VersionVerdict& v);
Json purchase_check_json(const CheckVerdict& v);

// Whether the sign-in preparation is ready; empty while the program has no
// preparation worker, and then the checks pass without asking.
using PreparationGate = std::function<bool()>;

// The gate of the sign-in preparation that start-up registered
// (set_preparation_probe); empty while there is none, or once it is gone.
PreparationGate registered_preparation();

// What the checks run the client through; tests replace it.
struct CheckRuntime {
  IpatoolRunner run = run_ipatool;
  PreparationGate prepared = registered_preparation();
};

// The bodies of version_check and purchase_check: the ids, the operation flag
// (held for the whole check, given back on every way out), the account, the
// preparation, the client's run, its answer.
app::CmdResult<VersionVerdict> version_check(DownloadControl& control, std::string_view app_store_id,
                                             std::string_view external_version_id, const CheckRuntime& rt = {});
app::CmdResult<CheckVerdict> purchase_check(DownloadControl& control, std::string_view app_store_id,
                                            const CheckRuntime& rt = {});

// The "list-versions" question for the catalog check: holds no flag and asks
// no account. `cancelled` is looked at before the run and during it (at least
// every 200 ms); once raised, the client is killed and the answer is Cancelled.
CheckVerdict list_versions(std::string_view app_store_id, const std::atomic<bool>& cancelled,
                           const PreparationGate& prepared = registered_preparation());
// The same with the client at `tool` (none: not found) and a run limit.
CheckVerdict list_versions_at(const std::optional<std::filesystem::path>& tool, std::string_view app_store_id,
                              const std::atomic<bool>& cancelled, const PreparationGate& prepared = {},
                              std::chrono::milliseconds limit = kRunLimit);

// version_check, purchase_check.
const std::vector<app::Command>& check_commands();

}  // namespace tamrisk::downloads
