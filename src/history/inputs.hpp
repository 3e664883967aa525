// What the front end sends to the history commands, read into typed records
// before a command body runs. The readers check shape and kind only: keys are
// matched exactly, unknown keys skipped, a required key must be there, and
// integers must be written as integers within their width. What the values
// mean is the command bodies' business.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "history/records.hpp"

namespace tamrisk::history {

struct BeginDevice {
  std::string model;
  std::string label;
};

struct AccountInput {
  std::optional<std::string> email;
  std::optional<std::string> hash;
};

struct BeginItem {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> app_store_id;
  std::string version;
  std::string from;
  std::optional<AccountInput> buy;
  std::optional<bool> store;
  std::optional<std::vector<std::string>> store_in;
};

struct BeginInput {
  Uuid id{};
  std::uint64_t started_at = 0;
  BeginDevice target;
  std::optional<BeginDevice> source;
  std::uint32_t placeholders = 0;
  std::string udid;
  std::optional<std::string> device_name;
  std::vector<BeginItem> items;
};

struct StopInput {
  std::string code;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> at;
};

struct Progress {
  std::optional<std::vector<LoginEvent>> login_trail;
  std::optional<std::string> stage;
  std::optional<std::string> status;
  std::optional<std::string> step;
  std::optional<bool> ok;
  std::optional<std::string> code;
  std::optional<std::string> version;
  std::optional<std::uint64_t> size;
  std::optional<bool> file;
  std::optional<AccountInput> use;
  std::optional<StopInput> stop;
  std::optional<std::string> storefront;
  std::optional<std::string> version_from;
  std::optional<std::string> latest_code;
  std::optional<std::string> detail;
};

struct ItemInput {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> app_store_id;
  std::string version;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> account;
  bool from_file = false;
  std::optional<std::string> code;
};

struct RunInput {
  Uuid id{};
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::string outcome;
  Device device;
  std::uint32_t placeholders = 0;
  std::vector<ItemInput> items;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason;
  std::optional<StopInput> stop;
};

struct TransferQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string q;
  std::vector<std::string> models;
  std::optional<std::string> before;
  std::uint64_t limit = 0;
  std::int32_t tz_offset = 0;
  std::optional<std::string> account_fp;
};

// Bundle id to icon data URL.
using IconMap = std::map<std::string, std::string>;

// Each throws app::ArgTypeError with the reason.
BeginInput read_begin_input(const Json& v);
Progress read_progress(const Json& v);
RunInput read_run_input(const Json& v);
TransferQuery read_transfer_query(const Json& v);
IconMap read_icons(const Json& v);
Uuid read_uuid(const Json& v);

}  // namespace tamrisk::history

namespace tamrisk::app {

template <>
struct ArgReader<history::BeginInput> {
  static history::BeginInput read(const Json& v) { return history::read_begin_input(v); }
};
template <>
struct ArgReader<history::Progress> {
  static history::Progress read(const Json& v) { return history::read_progress(v); }
};
template <>
struct ArgReader<history::RunInput> {
  static history::RunInput read(const Json& v) { return history::read_run_input(v); }
};
template <>
struct ArgReader<history::TransferQuery> {
  static history::TransferQuery read(const Json& v) { return history::read_transfer_query(v); }
};
template <>
struct ArgReader<history::IconMap> {
  static history::IconMap read(const Json& v) { return history::read_icons(v); }
};
template <>
struct ArgReader<history::Uuid> {
  static history::Uuid read(const Json& v) { return history::read_uuid(v); }
};

}  // namespace tamrisk::app
