/*
 * Checks when the web page is built and torn down as the window shows and hides, and when messages
 * for the page are delivered. The keeper owns no timer: it asks its port to arm or disarm one, and
 * the tests play the timer by calling grace_over themselves. A fake port records these requests in
 * order, so the tests need no window and no waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/page_keeper.h"

namespace halvorn::desktop {
namespace {

using Calls = std::vector<std::string>;

class FakePage : public PagePort {
 public:
  void build() override { calls.push_back("build"); }
  void tear_down() override { calls.push_back("tear down"); }
  // The delay becomes part of the recorded text, so the expected "arm 10000" also fixes the grace
  // at ten seconds.
  void arm(std::chrono::milliseconds after) override {
    calls.push_back("arm " + std::to_string(after.count()));
  }
  void disarm() override { calls.push_back("disarm"); }
  Calls calls;
};

struct KeeperCase {
  const char* name;
  std::vector<const char*> events;  // show, hide, grace, want
  Calls calls;
  bool page_after;
};

// Text that matches none of the four events calls nothing.
void send_event(PageKeeper& keeper, const std::string& event) {
  if (event == "show") keeper.window_showing();
  if (event == "hide") keeper.window_hidden();
  if (event == "grace") keeper.grace_over();
  if (event == "want") keeper.page_wanted();
}

TEST(PageKeeper, MakesThePageOnlyWhileItMayBeSeen) {
  // The keeper must cope with a timer that fires late. In show, hide, show, grace the second show
  // disarms it, and the grace that still arrives finds the window visible and tears nothing down.
  // A keeper that has had no event counts as hidden, so a page wanted then is built with the timer
  // armed.
  const KeeperCase cases[] = {
      {"a hidden start makes no page, and a stray timer changes nothing",
       {"hide", "grace"},
       {},
       false},
      {"the first show makes the page; showing again reuses it", {"show", "show"}, {"build"}, true},
      {"a hide arms the teardown once; the grace ends the page",
       {"show", "hide", "hide", "grace"},
       {"build", "arm 10000", "tear down"},
       false},
      {"shown again after the teardown: a new page",
       {"show", "hide", "grace", "show"},
       {"build", "arm 10000", "tear down", "build"},
       true},
      {"shown again within the grace: the same page, the teardown called off",
       {"show", "hide", "show"},
       {"build", "arm 10000", "disarm"},
       true},
      {"a timer that fires after the window came back ends nothing",
       {"show", "hide", "show", "grace"},
       {"build", "arm 10000", "disarm"},
       true},
      {"the grace starts again from the last hide",
       {"show", "hide", "show", "hide", "grace"},
       {"build", "arm 10000", "disarm", "arm 10000", "tear down"},
       false},
      {"wanted while hidden: made, and ended after the grace",
       {"hide", "want", "want", "grace"},
       {"build", "arm 10000", "tear down"},
       false},
      {"wanted while hidden, then shown: kept",
       {"want", "show", "grace"},
       {"build", "arm 10000", "disarm"},
       true},
      {"wanted while shown: nothing more", {"show", "want"}, {"build"}, true},
  };
  for (const KeeperCase& c : cases) {
    // A fresh pair for each case, with the page first because the keeper refers to it.
    FakePage page;
    PageKeeper keeper(page);
    for (const char* e : c.events) send_event(keeper, e);
    EXPECT_EQ(page.calls, c.calls) << c.name;
    EXPECT_EQ(keeper.has_page(), c.page_after) << c.name;
  }
}

TEST(PageKeeper, WhatThePageMustHearWaitsForAPageThatListens) {
  FakePage page;
  PageKeeper keeper(page);
  Calls heard;
  // The returned closure copies its text but refers to the list, so it can run after say has
  // returned.
  auto say = [&](std::string what) { return [&heard, what] { heard.push_back(what); }; };

  // No page yet (a hidden start): the last request waits for the page the click brings.
  keeper.when_listening(say("first"));
  // There is one waiting place, not a queue: this replaces "first", which is not heard later
  // either.
  keeper.when_listening(say("review"));
  keeper.window_showing();
  // Showing the window has built the page, but building is not enough; delivery waits for
  // page_loaded.
  EXPECT_TRUE(heard.empty());
  keeper.page_loaded();
  EXPECT_EQ(heard, (Calls{"review"}));
  keeper.page_loaded();  // a reload hears nothing twice
  EXPECT_EQ(heard, (Calls{"review"}));

  // A page that listens hears it at once, also within the grace.
  keeper.window_hidden();
  keeper.when_listening(say("now"));
  EXPECT_EQ(heard, (Calls{"review", "now"}));

  // Once the page is gone, the next page must load first.
  keeper.grace_over();
  // The teardown also ended the listening state, so this waits although an earlier page had
  // loaded.
  keeper.when_listening(say("dashboard"));
  keeper.window_showing();
  EXPECT_EQ(heard, (Calls{"review", "now"}));
  keeper.page_loaded();
  EXPECT_EQ(heard, (Calls{"review", "now", "dashboard"}));
}

}  // namespace
}  // namespace halvorn::desktop
