#include "devices/icons.hpp"

#include <cstdlib>
#include <unordered_set>

#include "devices/library_loader.hpp"
#include "devices/png.hpp"
#include "devices/read_apps.hpp"
#include "devices/tool_runner.hpp"
#include "devices/udid.hpp"
#include "platform/process.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::icons {
namespace {

using computer_info::ChildModeExit;

app::CommandError invalid_request() { return {"invalid_request", "Некорректный запрос иконок."}; }
app::CommandError unavailable(std::string message) { return {"icons_unavailable", std::move(message)}; }

bool valid_request(std::string_view udid, const std::vector<std::string>& ids) {
  if (!devices::is_valid_udid(udid)) return false;
  if (ids.empty() || ids.size() > kMaxIconsPerCall) return false;
  for (const auto& id : ids)
    if (!is_valid_bundle_id(id)) return false;
  return true;
}

// Reads an array of AppIcon records without building a DOM, so that a key
// given twice can be told apart.
class ListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<AppIcon> icons;

  bool null() override { return scalar(Kind::null, {}); }
  bool boolean(bool) override { return scalar(Kind::other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other, {}); }
  bool string(string_t& s) override { return scalar(Kind::string, s); }
  bool binary(binary_t&) override { return scalar(Kind::other, {}); }
  bool start_object(std::size_t) override {
    if (depth_ == 1) {  // a record
      record_ = AppIcon{};
      has_id_ = false;
      keys_.clear();
      depth_ = 2;
      return true;
    }
    return open_value();
  }
  bool key(string_t& k) override {
    if (depth_ != 2) return true;
    if (!keys_.insert(k).second) return false;
    key_ = k;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) {
      if (!has_id_) return false;
      icons.push_back(std::move(record_));
      depth_ = 1;
      return true;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open_value();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { null, string, other };

  // A nested container: only under a key that is neither of ours.
  bool open_value() {
    if (depth_ < 2) return false;
    if (depth_ == 2 && (key_ == "bundleId" || key_ == "dataUrl")) return false;
    ++depth_;
    return true;
  }
  bool scalar(Kind kind, const string_t& s) {
    if (depth_ < 2) return false;  // the top or an element that is not an object
    if (depth_ > 2) return true;   // inside a skipped value
    if (key_ == "bundleId") {
      if (kind != Kind::string) return false;
      record_.bundle_id = s;
      has_id_ = true;
    } else if (key_ == "dataUrl") {
      if (kind == Kind::other) return false;
      record_.data_url = kind == Kind::string ? std::optional<std::string>(s) : std::nullopt;
    }
    return true;
  }

  int depth_ = 0;
  AppIcon record_;
  bool has_id_ = false;
  std::string key_;
  std::unordered_set<std::string> keys_;
};

struct ChildOutcome {
  ChildModeExit code;
  std::string output;
};

ChildOutcome read_icons(const std::string& udid, const std::vector<std::string>& ids) {
  auto client = devices::open_service_client(udid, devices::kSpringBoardServices);
  if (!client) return {ChildModeExit::unreadable, {}};
  auto* get_icon = client->library().resolve<IconDataFn>("sbservices_get_icon_pngdata");
  if (!get_icon) return {ChildModeExit::unreadable, {}};

  // Fetched once per run; no usable icon here means nothing to compare with.
  auto placeholder = fetch_icon(get_icon, client->client(), kPlaceholderProbe);
  if (placeholder.failed) return {ChildModeExit::unreadable, {}};

  std::vector<AppIcon> icons;
  icons.reserve(ids.size());
  for (const auto& id : ids) {
    auto fetched = fetch_icon(get_icon, client->client(), id);
    if (fetched.failed) return {ChildModeExit::unreadable, {}};
    AppIcon icon{id, std::nullopt};
    if (fetched.png && fetched.png != placeholder.png) icon.data_url = devices::png_data_url(*fetched.png);
    icons.push_back(std::move(icon));
  }
  placeholder.png.reset();
  client->close();  // before anything is written
  return {ChildModeExit::written, AppIcon::serialize_list(icons)};
}

}  // namespace

Json AppIcon::serialize() const {
  Json v = Json::object();
  v["bundleId"] = bundle_id;
  v["dataUrl"] = json_or_null(data_url);
  return v;
}

std::string AppIcon::serialize_list(const std::vector<AppIcon>& icons) {
  std::string out = "[";
  for (std::size_t i = 0; i < icons.size(); ++i) {
    if (i) out += ",";
    out += icons[i].serialize().dump();
  }
  out += "]";
  return out;
}

std::optional<std::vector<AppIcon>> AppIcon::deserialize_list(std::string_view text) {
  ListReader reader;
  try {
    if (!util::sax_parse_whole<nlohmann::json>(text, &reader)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(reader.icons);
}

bool is_valid_bundle_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

FetchedIcon fetch_icon(IconDataFn* get_icon, void* client, std::string_view bundle_id) {
  const std::string id(bundle_id);
  if (id.find('\0') != std::string::npos) return {true, std::nullopt};
  char* data = nullptr;
  std::uint64_t size = 0;
  const int rc = get_icon(client, id.c_str(), &data, &size);
  if (rc != 0 || data == nullptr || size == 0 || size > kMaxIconBytes) {
    std::free(data);
    return {};
  }
  std::string png(data, static_cast<std::size_t>(size));
  std::free(data);
  if (png.size() < kMinIconBytes || !devices::png_header_ok(png, kMaxIconSide)) return {};
  return {false, std::move(png)};
}

void read_icons_child() {
  auto args = computer_info::child_arguments();
  if (!args || args->size() < 2 || args->size() > kMaxIconsPerCall + 1)
    computer_info::exit_child(ChildModeExit::bad_arguments);
  const std::string udid = args->front();
  const std::vector<std::string> ids(args->begin() + 1, args->end());
  if (!valid_request(udid, ids)) computer_info::exit_child(ChildModeExit::bad_arguments);
  auto outcome = read_icons(udid, ids);
  if (outcome.code != ChildModeExit::written) computer_info::exit_child(outcome.code);
  if (!computer_info::write_stdout(outcome.output)) computer_info::exit_child(ChildModeExit::output_failed);
}

app::CmdResult<std::vector<AppIcon>> get_app_icons(std::string_view udid, const std::vector<std::string>& bundle_ids) {
  if (!valid_request(udid, bundle_ids)) return util::Err{invalid_request()};
  const auto exe = platform::current_executable();
  if (!exe) return util::Err{unavailable("Не удалось запустить чтение иконок.")};
  return get_app_icons(udid, bundle_ids, *exe);
}

app::CmdResult<std::vector<AppIcon>> get_app_icons(std::string_view udid, const std::vector<std::string>& bundle_ids,
                                                   const std::filesystem::path& program) {
  if (!valid_request(udid, bundle_ids)) return util::Err{invalid_request()};
  std::vector<std::string> args{"--read-icons", std::string(udid)};
  args.insert(args.end(), bundle_ids.begin(), bundle_ids.end());
  auto out = devices::run_device_tool(program, args);
  if (!out)
    return util::Err{unavailable(
        "Не удалось получить иконки с iPhone. Проверьте кабель и разблокировку телефона, затем повторите.")};
  auto icons = AppIcon::deserialize_list(*out);
  if (!icons) return util::Err{unavailable("Не удалось прочитать ответ с иконками.")};
  if (icons->size() != bundle_ids.size()) return util::Err{unavailable("Неожиданный ответ при чтении иконок.")};
  for (std::size_t i = 0; i < bundle_ids.size(); ++i)
    if ((*icons)[i].bundle_id != bundle_ids[i]) return util::Err{unavailable("Неожиданный ответ при чтении иконок.")};
  return std::move(*icons);
}

}  // namespace tamrisk::icons
