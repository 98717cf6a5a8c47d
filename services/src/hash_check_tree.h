#pragma once
// The hash-check request read into a JSON tree: the reader whose answers clients know. The fast
// reader hands it the few bodies it cannot read the same way, so every body keeps its answer.

#include <string>
#include <vector>

#include <halvorn/result.h>

#include "digest.h"

namespace halvorn::services {

// Every file's digest, in the order given (repeats kept), or the reason the request is refused.
Result<std::vector<Digest>> read_hash_check_tree(const std::string& body);

}  // namespace halvorn::services
