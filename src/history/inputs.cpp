#include "history/inputs.hpp"

namespace tamrisk::history {
namespace {

using app::ArgTypeError;

std::string read_text(const Json& v) { return app::ArgReader<std::string>::read(v); }

BeginDevice read_begin_device(const Json& v) {
  Fields f(v, "BeginDevice");
  BeginDevice d;
  d.model = f.req_string("model");
  d.label = f.def_string("label");
  return d;
}

AccountInput read_account_input(const Json& v) {
  Fields f(v, "AccountInput");
  return {f.opt_string("email"), f.opt_string("hash")};
}

BeginItem read_begin_item(const Json& v) {
  Fields f(v, "BeginItem");
  BeginItem i;
  i.bundle_id = f.req_string("bundleId");
  i.name = f.req_string("name");
  i.app_store_id = f.opt_string("appStoreId");
  i.version = f.def_string("version");
  i.from = f.req_string("from");
  i.buy = f.opt_record<AccountInput>("buy", read_account_input);
  i.store = f.opt_bool("store");
  i.store_in = f.opt_list<std::string>("storeIn", read_text);
  return i;
}

StopInput read_stop_input(const Json& v) {
  Fields f(v, "StopInput");
  StopInput s;
  s.code = f.req_string("code");
  s.detail = f.opt_string("detail");
  s.at = f.opt_u64("at");
  return s;
}

ItemInput read_item_input(const Json& v) {
  Fields f(v, "ItemInput");
  ItemInput i;
  i.bundle_id = f.req_string("bundleId");
  i.name = f.req_string("name");
  i.app_store_id = f.opt_string("appStoreId");
  i.version = f.def_string("version");
  i.status = f.req_string("status");
  i.reason = f.opt_string("reason");
  i.account = f.opt_string("account");
  i.from_file = f.def_bool("fromFile");
  i.code = f.opt_string("code");
  return i;
}

}  // namespace

Uuid read_uuid(const Json& v) {
  const std::string text = read_text(v);
  auto id = parse_uuid(text);
  if (!id) throw ArgTypeError("это не UUID");
  return *id;
}

BeginInput read_begin_input(const Json& v) {
  Fields f(v, "struct BeginInput");
  BeginInput in;
  in.id = f.req_uuid("id");
  in.started_at = f.req_u64("startedAt");
  in.target = f.req_record<BeginDevice>("target", read_begin_device);
  in.source = f.opt_record<BeginDevice>("source", read_begin_device);
  in.placeholders = f.req_u32("placeholders");
  in.udid = f.req_string("udid");
  in.device_name = f.opt_string("deviceName");
  in.items = f.req_list<BeginItem>("items", read_begin_item);
  return in;
}

Progress read_progress(const Json& v) {
  Fields f(v, "struct Progress");
  Progress p;
  p.login_trail = f.opt_list<LoginEvent>("loginTrail", read_login_event);
  p.stage = f.opt_string("stage");
  p.status = f.opt_string("status");
  p.step = f.opt_string("step");
  p.ok = f.opt_bool("ok");
  p.code = f.opt_string("code");
  p.version = f.opt_string("version");
  p.size = f.opt_u64("size");
  p.file = f.opt_bool("file");
  p.use = f.opt_record<AccountInput>("use", read_account_input);
  p.stop = f.opt_record<StopInput>("stop", read_stop_input);
  p.storefront = f.opt_string("storefront");
  p.version_from = f.opt_string("versionFrom");
  p.latest_code = f.opt_string("latestCode");
  p.detail = f.opt_string("detail");
  return p;
}

RunInput read_run_input(const Json& v) {
  Fields f(v, "struct RunInput");
  RunInput r;
  r.id = f.req_uuid("id");
  r.started_at = f.req_u64("startedAt");
  r.finished_at = f.req_u64("finishedAt");
  r.outcome = f.req_string("outcome");
  r.device = f.req_record<Device>("device", read_device);
  r.placeholders = f.req_u32("placeholders");
  r.items = f.req_list<ItemInput>("items", read_item_input);
  r.reason_code = f.opt_string("reasonCode");
  r.reason = f.opt_string("reason");
  r.stop = f.opt_record<StopInput>("stop", read_stop_input);
  return r;
}

TransferQuery read_transfer_query(const Json& v) {
  Fields f(v, "struct TransferQuery");
  TransferQuery q;
  q.from = f.opt_string("from");
  q.to = f.opt_string("to");
  q.q = f.def_string("q");
  q.models = f.def_list<std::string>("models", read_text);
  q.before = f.opt_string("before");
  q.limit = f.def_u64("limit");
  q.tz_offset = f.req_i32("tzOffset");
  q.account_fp = f.opt_string("accountFp");
  return q;
}

IconMap read_icons(const Json& v) {
  if (!v.is_object()) throw ArgTypeError("ожидался объект, получено: " + app::json_type_name(v));
  IconMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string())
      throw ArgTypeError("значение `" + it.key() + "`: ожидалась строка, получено: " + app::json_type_name(it.value()));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace tamrisk::history
