// libFuzzer target: the readers of the history commands' arguments. Any JSON
// the page may send must read as a record or be refused with a reason, never
// crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "history/inputs.hpp"

namespace {

template <class Read>
void try_read(const tamrisk::Json& v, Read read) {
  try {
    (void)read(v);
  } catch (const tamrisk::app::ArgTypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The window parses a call's arguments with the same library.
  const tamrisk::Json args = tamrisk::Json::parse(bytes, nullptr, false);
  if (args.is_discarded()) return 0;
  try_read(args, read_begin_input);
  try_read(args, read_progress);
  try_read(args, read_run_input);
  try_read(args, read_transfer_query);
  try_read(args, read_icons);
  try_read(args, read_uuid);
  return 0;
}
