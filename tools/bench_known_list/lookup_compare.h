#pragma once
// The app's two ways of asking about a million digests: its signed local copy of the list, and
// the hash-check service on loopback holding the same digests, in the app's request size.

#include <cstddef>
#include <string>

#include <halvorn/known_list.h>

namespace halvorn::bench {

// The load average as both parts of the bench print it, "1.00 0.50 0.25"; "?" when unknown.
std::string load_average();

// Prints both times, their ratio and the load average; false when a side could not be run.
bool compare_lookups(std::size_t digests, const known_list::SignFn& sign,
                     const known_list::PublicKey& pub);

}  // namespace halvorn::bench
