// What a download answers, and how a failed run of the App Store client is
// read: halt the queue ("stop": the next items would fail the same way) or
// skip this item ("unavailable"), with a Russian sentence and a stable code.
// A licence refusal is refined by comparing the account that bought the
// application with the signed-in one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/appstore_client.hpp"
#include "downloads/downloads.hpp"
#include "util/json.hpp"

namespace tamrisk::downloads {

// The answer of download_app whenever it is not a command error.
struct DownloadResult {
  std::optional<std::string> version;
  std::optional<std::string> external_version_id;
  std::string status;  // "ready", "cancelled", "stop", "unavailable", "error"
  std::string message;
  std::uint64_t bytes = 0;
  std::optional<std::string> refusal;   // "license"
  std::optional<std::string> purchase;  // "same", "other", "unknown"
  std::optional<std::string> code;
  bool version_retry = false;
  bool started = false;

  // {"version", ["externalVersionId",] "status", "message", "bytes",
  //  ["refusal",] ["purchase",] ["code",] ["versionRetry",] ["started"]}.
  Json serialize() const;
};

// A classified failure of the client is a result with status "stop" or "unavailable".
using DownloadError = DownloadResult;

DownloadError download_error(std::string status, std::string message, std::uint64_t bytes);
DownloadError other_account_error();

// Reads the client's failure output (matched after ASCII lower-casing).
DownloadError classify_download_error(std::string_view output);

// Refines a licence refusal with the account that bought the application and
// the signed-in one; any other result passes unchanged.
DownloadError purchase_refusal_error(DownloadError error, const std::optional<AccountAttribution>& purchase,
                                     const AppleAccount& account);

// Whether the front end may retry with the phone's own version: only for the
// latest version, and only when Apple does not deliver it at all.
bool is_store_unavailability(const DownloadResult& result, bool specific_version);

}  // namespace tamrisk::downloads
