#include "desktop/notification_text.h"

namespace halvorn::desktop {

std::string notification_body(std::string_view text, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(text);
  // Body text, never an attribute: quotes need no escaping, and entities beyond XML's own are
  // not read by every server.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace halvorn::desktop
