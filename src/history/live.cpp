#include "history/live.hpp"

#include "history/control.hpp"
#include "history/journal.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {
// A live file holds at most 500 items with short texts; anything far larger
// is not ours.
constexpr std::size_t kMaxLiveFile = std::size_t(16) << 20;
}  // namespace

Json to_json(const Live& v) {
  Json j = Json::object();
  j["id"] = uuid_text(v.id);
  j["startedAt"] = v.started_at;
  j["rev"] = v.rev;
  j["sentRev"] = v.sent_rev;
  j["sentAt"] = v.sent_at;
  j["target"] = to_json(v.target);
  j["source"] = v.source ? to_json(*v.source) : Json(nullptr);
  j["placeholders"] = v.placeholders;
  j["udidHash"] = v.udid_hash;
  j["admitted"] = v.admitted;
  j["stage"] = v.stage;
  Json items = Json::array();
  for (const auto& i : v.items) items.push_back(to_json(i));
  j["items"] = std::move(items);
  Json trail = Json::array();
  for (const auto& e : v.login_trail) trail.push_back(to_json(e));
  j["loginTrail"] = std::move(trail);
  j["stop"] = v.stop ? to_json(*v.stop) : Json(nullptr);
  return j;
}

Live read_live(const Json& v) {
  return read_fields(v, "Live", required("id", &Live::id), required("startedAt", &Live::started_at),
                     required("rev", &Live::rev), defaulted("sentRev", &Live::sent_rev),
                     defaulted("sentAt", &Live::sent_at), required("target", &Live::target, read_device_ref),
                     optional("source", &Live::source, read_device_ref),
                     required("placeholders", &Live::placeholders), required("udidHash", &Live::udid_hash),
                     defaulted("admitted", &Live::admitted), required("stage", &Live::stage),
                     required("items", &Live::items, read_item),
                     defaulted("loginTrail", &Live::login_trail, read_login_event),
                     optional("stop", &Live::stop, read_stop));
}

std::optional<Live> parse_live(std::string_view bytes) {
  if (bytes.size() > kMaxLiveFile) return std::nullopt;
  auto doc = util::parse_json(bytes, kRecordReading);
  if (!doc) return std::nullopt;
  try {
    return read_live(*doc);
  } catch (const app::ArgTypeError&) {
    return std::nullopt;
  }
}

app::CmdResult<fs::path> live_dir(shell::AppHandle& app) {
  auto dir = history_dir(app);
  if (!dir) return dir;
  fs::path live = *dir / "live";
  auto made = make_private_dirs(live, "Не удалось создать папку истории.");
  if (!made) return util::Err{std::move(made).error()};
  return live;
}

void write_live(shell::AppHandle& app, const Live& live) {
  auto dir = live_dir(app);
  if (!dir) return;
  // Unique temporary names: no two writers of one attempt can mix their bytes.
  util::AtomicWriteOptions options;
  options.mode = 0600;
  options.unique_temp = true;
  (void)util::write_file_atomic(*dir / (uuid_text(live.id) + ".json"), compact(to_json(live)), options);
}

void remove_live(shell::AppHandle& app, const Uuid& id) {
  auto dir = live_dir(app);
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / (uuid_text(id) + ".json"), ec);
}

void note_item_status(shell::AppHandle& app, std::string_view bundle_id, std::string_view status,
                      std::optional<std::string_view> udid) {
  auto control = app.states().try_get<HistoryControl>();
  if (!control) return;
  control->note_item_status(app, bundle_id, status, udid);
}

}  // namespace tamrisk::history
