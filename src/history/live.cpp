#include "history/live.hpp"

namespace tamrisk::history {

// The history keeps no live attempts yet, so no item can be waiting here.
void note_item_status(shell::AppHandle&, std::string_view, std::string_view) {}

}  // namespace tamrisk::history
