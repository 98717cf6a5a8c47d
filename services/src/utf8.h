#pragma once
// UTF-8 as the services accept it: no overlong forms, no surrogates, nothing past U+10FFFF.

#include <cstddef>
#include <string_view>

namespace halvorn::services {

// The length of the well-formed sequence that starts at text[at], or 0 when none does.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at);
bool valid_utf8(std::string_view text);

}  // namespace halvorn::services
