#include "desktop/notification_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorn::desktop {
namespace {

TEST(NotificationBody, AServerThatReadsMarkupShowsTheNameAsItIs) {
  struct Case {
    std::string text;
    std::string for_markup;  // what a server that reads markup is sent
  };
  const std::vector<Case> cases{
      {"Threat found by real-time protection: /home/ann/Downloads/setup.run",
       "Threat found by real-time protection: /home/ann/Downloads/setup.run"},
      {"/home/ann/Downloads/<b>urgent</b>.pdf",
       "/home/ann/Downloads/&lt;b&gt;urgent&lt;/b&gt;.pdf"},
      {"/d/<a href=\"https://x.example\">update</a>",
       "/d/&lt;a href=\"https://x.example\"&gt;update&lt;/a&gt;"},
      {"/d/Tom & Jerry's &amp; co <img src=x>",
       "/d/Tom &amp; Jerry's &amp;amp; co &lt;img src=x&gt;"},
      {"/d/d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x93 1", "/d/d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x93 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notification_body(c.text, true), c.for_markup) << c.text;
    // One that shows text as it is would show the entities themselves.
    EXPECT_EQ(notification_body(c.text, false), c.text) << c.text;
  }
}

}  // namespace
}  // namespace halvorn::desktop
