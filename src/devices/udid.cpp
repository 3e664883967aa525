#include "devices/udid.hpp"

namespace tamrisk::devices {

bool is_valid_udid(std::string_view udid) {
  if (udid.size() != 25 && udid.size() != 40) return false;
  if (udid.front() == '-') return false;
  for (char c : udid) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

app::CommandError invalid_device_error() { return {"invalid_device", "Некорректный идентификатор iPhone."}; }

}  // namespace tamrisk::devices
