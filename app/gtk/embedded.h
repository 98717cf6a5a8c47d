/*
 * Gives access to the UI and icon archives linked into the program, as views over their bytes
 * without copying.
 */
#pragma once
// The archives built into the program (see embedded.cpp.in).

#include <string_view>

extern "C" {
extern const char halvorn_ui_pack_begin[];
extern const char halvorn_ui_pack_end[];
extern const char halvorn_icons_pack_begin[];
extern const char halvorn_icons_pack_end[];
}

namespace halvorn::gtk {

// The length is the distance between the two symbols, so zero bytes inside the archive do no harm.
inline std::string_view embedded_ui_pack() {
  return {halvorn_ui_pack_begin, static_cast<std::size_t>(halvorn_ui_pack_end - halvorn_ui_pack_begin)};
}
inline std::string_view embedded_icons_pack() {
  return {halvorn_icons_pack_begin,
          static_cast<std::size_t>(halvorn_icons_pack_end - halvorn_icons_pack_begin)};
}

}  // namespace halvorn::gtk
