#include "downloads/downloads.hpp"

namespace tamrisk::downloads {

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void OperationGuard::release() {
  if (flag_) {
    flag_->exchange(false, std::memory_order_seq_cst);
    flag_.reset();
  }
}

app::CommandError busy_error() {
  return {"busy", "Сначала завершите перенос или вход, затем повторите операцию."};
}

app::CmdResult<OperationGuard> DownloadControl::ensure_not_busy() {
  std::lock_guard lock(flags_mutex);
  if (operation_running->load() || installing.load() || transfer_open.load()) return util::Err{busy_error()};
  // Downloads and installations claim their flags without this lock, so the
  // claim itself must still be atomic.
  if (operation_running->exchange(true, std::memory_order_seq_cst)) return util::Err{busy_error()};
  return OperationGuard(operation_running);
}

download_progress::DownloadProgress DownloadControl::progress() const {
  std::lock_guard lock(progress_record->mutex);
  return progress_record->value;
}

app::CmdResult<platform::Child> install_start_error(util::Result<platform::Child, std::error_code> started) {
  if (!started) return app::fail("install", "Не удалось начать установку.");
  return std::move(started).value();
}

const std::vector<app::Command>& download_commands() {
  static const std::vector<app::Command> table = {
      {"download_progress", app::Runs::sync,
       [](app::Call& c) {
         auto state = c.state<DownloadControl>("state");
         return app::ok(download_progress::serialize_progress(state->progress()));
       }},
      {"cancel_downloads", app::Runs::sync,
       [](app::Call& c) {
         auto state = c.state<DownloadControl>("state");
         state->stop.exchange(true, std::memory_order_seq_cst);
         return app::ok();
       }},
  };
  return table;
}

}  // namespace tamrisk::downloads

namespace tamrisk::app {
namespace {

const Json& object_of(const Json& v, const char* type) {
  if (!v.is_object())
    throw ArgTypeError(std::string("ожидался объект ") + type + ", получено: " + json_type_name(v));
  return v;
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ArgTypeError(std::string("поле ") + key + ": ожидалась строка, получено: " + json_type_name(*it));
  return it->get<std::string>();
}

std::string required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ArgTypeError(std::string("нет обязательного поля ") + key);
  if (!it->is_string())
    throw ArgTypeError(std::string("поле ") + key + ": ожидалась строка, получено: " + json_type_name(*it));
  return it->get<std::string>();
}

}  // namespace

downloads::ExpectedAccount ArgReader<downloads::ExpectedAccount>::read(const Json& v) {
  const Json& o = object_of(v, "struct ExpectedAccount");
  return {optional_text(o, "dsid"), optional_text(o, "emailHash"), optional_text(o, "bindingToken")};
}

downloads::DownloadRequest ArgReader<downloads::DownloadRequest>::read(const Json& v) {
  const Json& o = object_of(v, "struct DownloadRequest");
  downloads::DownloadRequest r;
  r.name = required_text(o, "name");
  r.bundle_id = required_text(o, "bundleId");
  r.app_store_id = required_text(o, "appStoreId");
  if (auto it = o.find("expectedAccount"); it != o.end() && !it->is_null())
    r.expected_account = ArgReader<downloads::ExpectedAccount>::read(*it);
  r.external_version_id = optional_text(o, "externalVersionId");
  r.version = optional_text(o, "version");
  return r;
}

}  // namespace tamrisk::app
