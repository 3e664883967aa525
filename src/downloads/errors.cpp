#include "downloads/errors.hpp"

#include <algorithm>
#include <initializer_list>

#include "downloads/version_checks.hpp"
#include "util/text.hpp"

namespace tamrisk::downloads {
namespace {

constexpr const char* kUnverified =
    "Apple не выдала приложение этому Apple ID: нет права на скачивание. Сверить вход с аккаунтом покупки не удалось. "
    "Новая покупка не выполняется.";
constexpr const char* kSame = "Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

DownloadError with_code(DownloadError e, std::string code) {
  e.code = std::move(code);
  return e;
}

DownloadError licence(std::string message) {
  DownloadError e = download_error("unavailable", std::move(message), 0);
  e.refusal = "license";
  return e;
}

DownloadError refined(DownloadError e, const char* purchase, const char* code, std::optional<const char*> message) {
  e.purchase = purchase;
  e.code = code;
  if (message) e.message = *message;
  return e;
}

}  // namespace

Json DownloadResult::serialize() const {
  Json out = Json::object();
  out["version"] = json_or_null(version);
  if (external_version_id) out["externalVersionId"] = *external_version_id;
  out["status"] = status;
  out["message"] = message;
  out["bytes"] = bytes;
  if (refusal) out["refusal"] = *refusal;
  if (purchase) out["purchase"] = *purchase;
  if (code) out["code"] = *code;
  if (version_retry) out["versionRetry"] = true;
  if (started) out["started"] = true;
  return out;
}

DownloadError download_error(std::string status, std::string message, std::uint64_t bytes) {
  DownloadError e;
  e.status = std::move(status);
  e.message = std::move(message);
  e.bytes = bytes;
  return e;
}

DownloadError other_account_error() {
  return licence(
      "Apple не выдаёт приложение этому Apple ID: его скачивали с другого аккаунта. Войдите в Apple ID, с которого "
      "ставили приложение, и повторите. Новая покупка не выполняется.");
}

DownloadError classify_download_error(std::string_view output) {
  const std::string t = util::ascii_lower(output);
  if (contains_any(t, {"unicorn", "sap signer", "sap runtime"}))
    return with_code(download_error("stop",
                                    "Скачивание не запустилось на этом компьютере: защита системы не дала подготовить "
                                    "подпись запросов Apple. Переустановите программу; если не поможет — напишите нам.",
                                    0),
                     "apple_prepare");
  if (contains_any(t, {"purchased by a different", "bought by a different", "redownload unavailable"}))
    return licence(
        "Apple не разрешила повторное скачивание этому аккаунту: покупка могла быть сделана под другим аккаунтом "
        "либо отменена. Аккаунт прежней покупки определить не удалось.");
  if (contains_any(t, {"license required", "license is required", "not purchased", "no license"}))
    return other_account_error();
  if (reports_http_status(t, "429") || contains_any(t, {"too many"}))
    return with_code(download_error("stop", "Apple ограничила частоту запросов. Очередь остановлена; попробуйте позже.", 0),
                     "apple_rate_limit");
  if (contains_any(t, {"password", "authenticate", "not logged", "account locked", "session expired"}))
    return with_code(
        download_error("stop", "Apple запросила повторный вход или отклонила авторизацию. Очередь остановлена.", 0),
        "apple_login");
  // Apple's server failing stops the queue as a lost connection does, but is
  // not the user's internet.
  if (reports_server_error(t))
    return with_code(
        download_error("stop", "Сервер Apple ответил ошибкой. Очередь остановлена; повторите позже.", 0), "network");
  if (contains_any(t, {"network", "timeout", "no such host", "connection"}))
    return with_code(download_error("stop",
                                    "Ошибка соединения с Apple. Очередь остановлена; проверьте интернет и попробуйте "
                                    "позже.",
                                    0),
                     "network");
  if (contains_any(t, {"platform version lookup returned no"}))
    return with_code(download_error("unavailable", "Приложения нет в App Store, и Apple не выдала его этому Apple ID.", 0),
                     "app_delisted");
  if (contains_any(t, {"no longer available"}))
    return with_code(download_error("unavailable", "Apple больше не выдаёт эту версию приложения этому Apple ID.", 0),
                     "version_unavailable");
  if (contains_any(t, {"temporarily unavailable"}))
    return with_code(download_error("stop", "Apple временно не выдаёт приложение. Очередь остановлена; повторите позже.", 0),
                     "apple_unavailable");
  if (contains_any(t, {"not available", "item is unavailable", "item not found", "response has no package"}))
    return with_code(download_error("unavailable",
                                    "Apple не выдала пакет этому аккаунту. Возможно, приложение недоступно или нет "
                                    "лицензии. Новая лицензия не запрашивалась.",
                                    0),
                     "app_not_available");
  return with_code(download_error("unavailable",
                                  "Скачать не удалось. Новая лицензия не запрашивалась. Повторите; если повторится — "
                                  "напишите нам.",
                                  0),
                   "download_failed");
}

DownloadError purchase_refusal_error(DownloadError e, const std::optional<AccountAttribution>& purchase,
                                     const AppleAccount& account) {
  if (e.refusal != "license") return e;
  if (!purchase || !account.available) return refined(std::move(e), "unknown", "purchase_unverified", kUnverified);
  if (purchase->dsid && account.dsid) {
    if (*purchase->dsid == *account.dsid) return refined(std::move(e), "same", "purchase_refused", kSame);
    return refined(std::move(e), "other", "purchase_account_mismatch", std::nullopt);
  }
  if (purchase->email_hash && account.email_hash && *purchase->email_hash == *account.email_hash)
    return refined(std::move(e), "same", "purchase_refused", kSame);
  return refined(std::move(e), "unknown", "purchase_unverified", kUnverified);
}

bool is_store_unavailability(const DownloadResult& r, bool specific_version) {
  if (specific_version) return false;
  return r.status == "unavailable" && !r.refusal &&
         (r.code == "version_unavailable" || r.code == "app_not_available" || r.code == "app_delisted");
}

}  // namespace tamrisk::downloads
