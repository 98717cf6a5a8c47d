// libFuzzer target for the hash-check response reader: whatever the service sends, the reader
// returns a record or an error text, never crashes, and accepts nothing that is not JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "detection/detection.h"
#include "threat_api/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = halvorn::parse_threat_api_response(body);
  if (!parsed.ok()) {
    if (parsed.error().empty()) std::abort();  // every rejection must say why
    return 0;
  }
  // What the reader accepts must be a JSON document in the library's own judgement.
  if (!nlohmann::json::accept(body)) std::abort();
  for (const auto& r : parsed->results) {
    (void)halvorn::threat_detection_name(r);
  }
  return 0;
}
