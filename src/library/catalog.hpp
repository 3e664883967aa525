// The catalog of the maker's server: what account-changing work needs of it.
#pragma once

namespace tamrisk::catalog {

// Forgets every cached resolve answer and the account they were bound to;
// called whenever the signed-in Apple ID may change. Never fails.
void clear_cache();

}  // namespace tamrisk::catalog
