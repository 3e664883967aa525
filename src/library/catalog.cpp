#include "library/catalog.hpp"

namespace tamrisk::catalog {

// No resolve answers are cached yet, so there is nothing to forget.
void clear_cache() {}

}  // namespace tamrisk::catalog
