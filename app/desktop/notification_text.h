#pragma once
// Notification bodies carry file names, and many notification servers read a body as markup: a
// name such as "<b>x</b>.exe" or "a&b" would be shown changed, cut short or not at all. A server
// says whether it reads markup ("body-markup" among its capabilities); the others show the text
// as it is, entities included, so only theirs is left unchanged.

#include <string>
#include <string_view>

namespace halvorn::desktop {

inline constexpr const char* kBodyMarkupCapability = "body-markup";

// `text` as the body a server shows as that very text.
std::string notification_body(std::string_view text, bool server_reads_markup);

}  // namespace halvorn::desktop
