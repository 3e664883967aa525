#include "history/inputs.hpp"

namespace tamrisk::history {
namespace {

using app::ArgTypeError;

BeginDevice read_begin_device(const Json& v) {
  return read_fields(v, "BeginDevice", required("model", &BeginDevice::model), defaulted("label", &BeginDevice::label));
}

AccountInput read_account_input(const Json& v) {
  return read_fields(v, "AccountInput", optional("email", &AccountInput::email), optional("hash", &AccountInput::hash));
}

BeginItem read_begin_item(const Json& v) {
  return read_fields(v, "BeginItem", required("bundleId", &BeginItem::bundle_id), required("name", &BeginItem::name),
                     optional("appStoreId", &BeginItem::app_store_id), defaulted("version", &BeginItem::version),
                     required("from", &BeginItem::from), optional("buy", &BeginItem::buy, read_account_input),
                     optional("store", &BeginItem::store), optional("storeIn", &BeginItem::store_in));
}

StopInput read_stop_input(const Json& v) {
  return read_fields(v, "StopInput", required("code", &StopInput::code), optional("detail", &StopInput::detail),
                     optional("at", &StopInput::at));
}

ItemInput read_item_input(const Json& v) {
  return read_fields(v, "ItemInput", required("bundleId", &ItemInput::bundle_id), required("name", &ItemInput::name),
                     optional("appStoreId", &ItemInput::app_store_id), defaulted("version", &ItemInput::version),
                     required("status", &ItemInput::status), optional("reason", &ItemInput::reason),
                     optional("account", &ItemInput::account), defaulted("fromFile", &ItemInput::from_file),
                     optional("code", &ItemInput::code));
}

}  // namespace

Uuid read_uuid(const Json& v) {
  const std::string text = app::ArgReader<std::string>::read(v);
  auto id = parse_uuid(text);
  if (!id) throw ArgTypeError("это не UUID");
  return *id;
}

BeginInput read_begin_input(const Json& v) {
  return read_fields(v, "struct BeginInput", required("id", &BeginInput::id),
                     required("startedAt", &BeginInput::started_at),
                     required("target", &BeginInput::target, read_begin_device),
                     optional("source", &BeginInput::source, read_begin_device),
                     required("placeholders", &BeginInput::placeholders), required("udid", &BeginInput::udid),
                     optional("deviceName", &BeginInput::device_name),
                     required("items", &BeginInput::items, read_begin_item));
}

Progress read_progress(const Json& v) {
  return read_fields(v, "struct Progress", optional("loginTrail", &Progress::login_trail, read_login_event),
                     optional("stage", &Progress::stage), optional("status", &Progress::status),
                     optional("step", &Progress::step), optional("ok", &Progress::ok), optional("code", &Progress::code),
                     optional("version", &Progress::version), optional("size", &Progress::size),
                     optional("file", &Progress::file), optional("use", &Progress::use, read_account_input),
                     optional("stop", &Progress::stop, read_stop_input), optional("storefront", &Progress::storefront),
                     optional("versionFrom", &Progress::version_from), optional("latestCode", &Progress::latest_code),
                     optional("detail", &Progress::detail));
}

RunInput read_run_input(const Json& v) {
  return read_fields(v, "struct RunInput", required("id", &RunInput::id), required("startedAt", &RunInput::started_at),
                     required("finishedAt", &RunInput::finished_at), required("outcome", &RunInput::outcome),
                     required("device", &RunInput::device, read_device),
                     required("placeholders", &RunInput::placeholders),
                     required("items", &RunInput::items, read_item_input),
                     optional("reasonCode", &RunInput::reason_code), optional("reason", &RunInput::reason),
                     optional("stop", &RunInput::stop, read_stop_input));
}

TransferQuery read_transfer_query(const Json& v) {
  return read_fields(v, "struct TransferQuery", optional("from", &TransferQuery::from),
                     optional("to", &TransferQuery::to), defaulted("q", &TransferQuery::q),
                     defaulted("models", &TransferQuery::models), optional("before", &TransferQuery::before),
                     defaulted("limit", &TransferQuery::limit), required("tzOffset", &TransferQuery::tz_offset),
                     optional("accountFp", &TransferQuery::account_fp));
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
