/*
 * Checks how the protection switch, the number of open threats and facts about the hash-check
 * service become a tray look and notices. The first tests call the plain functions directly. The
 * fixture drives a TrayStatus through its setters and records what its two callbacks receive:
 * looks in one vector, notice titles and bodies in two others that share an index. Looks appear
 * only after start, so each sequence begins there or shows what was held back. The service facts
 * themselves are read from service_status events by ServiceWatchingSink, which is tested with a
 * recording sink behind it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/tray_state.h"

namespace halvorn::desktop {
namespace {

// The defaults mean no offline list and private mode off, so a case spells out just what matters
// to it. The braces fill ServiceFacts by position: state, list date, completeness, private mode.
// Reordering those fields would swap the two flags without a compile error.
ServiceFacts facts(ServiceState state, std::string list_date = {}, bool complete = false,
                   bool private_mode = false) {
  return {state, std::move(list_date), complete, private_mode};
}

// The look is a pure result of three inputs, so a table covers it without a TrayStatus.
TEST(TrayLook, TheMostUrgentFactDecidesTheIconAndTheTooltipNamesEveryFact) {
  struct Case {
    bool on;
    ServiceFacts service;
    std::size_t threats;
    TrayKind kind;
    const char* icon;
    bool attention;
    std::string tooltip;
  };
  // The order of urgency is threats waiting, then switched off, then degraded, then protected.
  // Lower facts are still appended to the tooltip: off with 3 threats gives the threats icon and a
  // text ending in "; real-time protection is off". An unknown service counts as protected,
  // because no lookup has failed yet.
  const std::vector<Case> cases = {
      {true, facts(ServiceState::unknown), 0, TrayKind::protected_, "tray-protected.png", false,
       "Halvorn Antivirus: protected, real-time protection is on"},
      {true, facts(ServiceState::reachable), 0, TrayKind::protected_, "tray-protected.png", false,
       "Halvorn Antivirus: protected, real-time protection is on"},
      {true, facts(ServiceState::unreachable), 0, TrayKind::degraded, "tray-degraded.png", false,
       "Halvorn Antivirus: protection degraded, files cannot be checked"},
      {false, facts(ServiceState::reachable), 0, TrayKind::off, "tray-off.png", false,
       "Halvorn Antivirus: real-time protection is off"},
      // Off, nothing is being checked: an unreachable service degrades nothing.
      {false, facts(ServiceState::unreachable), 0, TrayKind::off, "tray-off.png", false,
       "Halvorn Antivirus: real-time protection is off"},
      {true, facts(ServiceState::reachable), 1, TrayKind::threats_waiting, "tray-threats.png", true,
       "Halvorn Antivirus: 1 threat waits for your review"},
      {false, facts(ServiceState::unknown), 3, TrayKind::threats_waiting, "tray-threats.png", true,
       "Halvorn Antivirus: 3 threats wait for your review; real-time protection is off"},
      {true, facts(ServiceState::unreachable), 2, TrayKind::threats_waiting, "tray-threats.png",
       true,
       "Halvorn Antivirus: 2 threats wait for your review; protection degraded, files cannot be "
       "checked"},
      {true, facts(ServiceState::unreachable, "2026-12-01"), 0, TrayKind::degraded,
       "tray-degraded.png", false,
       "Halvorn Antivirus: offline, files are checked against the list of 2026-12-01"},
      // Private mode: the list alone decides; the service's state does not matter.
      {true, facts(ServiceState::unknown, "2026-12-01", true, true), 0, TrayKind::protected_,
       "tray-protected.png", false,
       "Halvorn Antivirus: protected, real-time protection is on; private mode, files are "
       "checked against the list of 2026-12-01"},
      {true, facts(ServiceState::reachable, "2026-12-01", false, true), 0, TrayKind::degraded,
       "tray-degraded.png", false,
       "Halvorn Antivirus: private mode is waiting for a complete list of known threats"},
      {true, facts(ServiceState::reachable, "", false, true), 0, TrayKind::degraded,
       "tray-degraded.png", false,
       "Halvorn Antivirus: private mode is waiting for a complete list of known threats"},
  };
  // A list held outside private mode changes the words but not the kind: unreachable with the list
  // of 2026-12-01 stays degraded. In private mode completeness decides, so a dated but incomplete
  // list gives the same waiting text as no list.
  for (const Case& c : cases) {
    const TrayLook look = tray_look(c.on, c.service, c.threats);
    // The table has no name column, so the expected tooltip labels the failing case.
    SCOPED_TRACE(c.tooltip);
    EXPECT_EQ(look.kind, c.kind);
    // The icon is a C string: EXPECT_EQ would compare the two pointers, not the file names.
    EXPECT_STREQ(look.icon, c.icon);
    EXPECT_EQ(look.needs_attention, c.attention);
    EXPECT_EQ(look.tooltip, c.tooltip);
  }
}

TEST(TrayLook, HideIsOfferedOnlyWhileTheWindowIsShown) {
  EXPECT_TRUE(tray_item_visible("tray_hide", true));
  EXPECT_FALSE(tray_item_visible("tray_hide", false));
  // Open and quit are offered in both window states; hide is the one item here that depends on it.
  for (bool shown : {true, false}) {
    EXPECT_TRUE(tray_item_visible("tray_open", shown));
    EXPECT_TRUE(tray_item_visible("tray_quit", shown));
  }
}

class TrayStatusTest : public ::testing::Test {
 protected:
  // Holds one kind for each call of the look callback. A change of tooltip alone therefore shows
  // up as the same kind twice in a row.
  std::vector<TrayKind> shown;
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  // Declared after the vectors because both callbacks write to them through this: the vectors are
  // built before status and destroyed after it.
  TrayStatus status{[this](const TrayLook& l) { shown.push_back(l.kind); },
                    [this](const std::string& t, const std::string& b) {
                      titles.push_back(t);
                      bodies.push_back(b);
                    },
                    "http://127.0.0.1:8765"};
};

TEST_F(TrayStatusTest, DegradedAndRecoveredAreEachNotifiedOnceHoweverManyLookupsFail) {
  // Six calls lead to three looks and two notices. The start shows protected and the first
  // reachable changes nothing; the first unreachable shows degraded with a notice, and the second
  // is silent; the next reachable shows protected with the recovery notice, and the last is
  // silent.
  status.start(true);
  status.set_service(facts(ServiceState::reachable));
  status.set_service(facts(ServiceState::unreachable));
  status.set_service(facts(ServiceState::unreachable));
  status.set_service(facts(ServiceState::reachable));
  status.set_service(facts(ServiceState::reachable));
  EXPECT_EQ(titles, (std::vector<std::string>{kDegradedTitle, kRecoveredTitle}));
  // The closing advice depends on the address. This loopback address brings the command that
  // starts the services on this computer; the remote one in the last test of this file brings
  // advice about the internet connection.
  EXPECT_EQ(bodies[0],
            "The hash-check service at http://127.0.0.1:8765 cannot be reached, so new and changed "
            "files cannot be checked until it answers again. The reference services on this "
            "computer are not running: start them with \"systemctl --user start "
            "halvorn-services\".");
  EXPECT_EQ(bodies[1],
            "The hash-check service at http://127.0.0.1:8765 answers again: files are checked as "
            "before.");
  EXPECT_EQ(shown, (std::vector<TrayKind>{TrayKind::protected_, TrayKind::degraded,
                                          TrayKind::protected_}));
}

TEST_F(TrayStatusTest, SwitchingProtectionOffIsNoRecoveryAndOnAgainIsDegradedAgain) {
  status.start(true);
  status.set_service(facts(ServiceState::unreachable));
  // Leaves the degraded look without a recovery notice, since the service has not answered.
  status.set_protection(false);
  // No new service facts are given here. The unreachable state set before the switch is
  // remembered, so turning protection on is enough for a second degraded look and notice.
  status.set_protection(true);
  EXPECT_EQ(titles, (std::vector<std::string>{kDegradedTitle, kDegradedTitle}));
  EXPECT_EQ(shown, (std::vector<TrayKind>{TrayKind::protected_, TrayKind::degraded, TrayKind::off,
                                          TrayKind::degraded}));
}

TEST_F(TrayStatusTest, NothingIsShownBeforeTheStartAndAnUnchangedLookIsNotShownAgain) {
  // Before the start the count is stored but nothing is shown; start then opens directly with the
  // look for two threats.
  status.set_open_threats(2);
  EXPECT_TRUE(shown.empty());
  status.start(true);
  status.set_open_threats(1);  // still threats waiting: the tooltip changes, so it is shown
  status.set_service(facts(ServiceState::reachable));  // same look: not shown again
  status.set_open_threats(0);
  // The two equal kinds are the looks for 2 threats and for 1 threat, which differ in their
  // tooltip.
  EXPECT_EQ(shown, (std::vector<TrayKind>{TrayKind::threats_waiting, TrayKind::threats_waiting,
                                          TrayKind::protected_}));
  // Waiting threats change the icon but send no notice through this class; notices are about
  // degraded and recovered protection.
  EXPECT_TRUE(titles.empty());
}

TEST_F(TrayStatusTest, PrivateModeWaitingForAListIsDegradedAndItsListEndsThat) {
  status.start(true);
  // The service state stays unknown throughout this test, so each change comes from the list and
  // the private mode flag alone.
  status.set_service(facts(ServiceState::unknown, "", false, true));
  status.set_service(facts(ServiceState::unknown, "2026-12-01", true, true));
  // The date is the same as before and only completeness is lost, which is enough to be degraded
  // again.
  status.set_service(facts(ServiceState::unknown, "2026-12-01", false, true));
  // Switched off while waiting: nothing says files are checked before a lookup was answered.
  status.set_service(facts(ServiceState::unknown, "", false, false));
  // Five looks but three notices: the last change returns to the protected look without claiming a
  // recovery.
  EXPECT_EQ(titles, (std::vector<std::string>{kDegradedTitle, kRecoveredTitle, kDegradedTitle}));
  EXPECT_EQ(bodies[0],
            "Private mode is on and no complete list of known threats is held yet: no file digest "
            "leaves this computer, and new and changed files the local list does not name wait "
            "to be checked.");
  // A recovery in private mode names the list that files are now checked against, not the service
  // address, because no lookup was answered.
  EXPECT_EQ(bodies[1], "Private mode: files are checked against the list of 2026-12-01.");
  EXPECT_EQ(shown,
            (std::vector<TrayKind>{TrayKind::protected_, TrayKind::degraded, TrayKind::protected_,
                                   TrayKind::degraded, TrayKind::protected_}));
}

TEST(ServiceWatchingSink, PassesEveryEventOnAndReadsTheServiceState) {
  // Stands in for the receiver behind the sink and keeps just the names, which is enough to prove
  // that events pass through in order.
  struct Recorder : EventSink {
    std::vector<std::string> names;
    void emit(const std::string& name, const OrderedJson&) override { names.push_back(name); }
  };
  // Shared, so the test can still read the recorded names after handing the recorder to the sink.
  auto page = std::make_shared<Recorder>();
  std::vector<ServiceState> seen;
  std::vector<ServiceFacts> told;
  ServiceWatchingSink sink(page, [&](const ServiceFacts& f) {
    seen.push_back(f.state);
    told.push_back(f);
  });
  // Passed on like the others, but the callback is not told: six names arrive and five states are
  // seen.
  sink.emit("scan_progress", OrderedJson{{"current", 1}});
  sink.emit("service_status", OrderedJson{{"state", "unreachable"}, {"error", "x"}});
  sink.emit("service_status", OrderedJson{{"state", "reachable"}});
  // A state that is not a string is read as unknown instead of failing, and the event is still
  // passed on.
  sink.emit("service_status", OrderedJson{{"state", 7}});
  sink.emit("service_status",
            OrderedJson{{"state", "unreachable"},
                        {"offlineList",
                         {{"state", "held"}, {"listDate", "2026-12-01"}, {"complete", true}}}});
  // With the list state "none" the date beside it is ignored, so told[4] has an empty date. The
  // privateMode flag is read regardless of that state.
  sink.emit("service_status",
            OrderedJson{{"state", "unreachable"},
                        {"offlineList",
                         {{"state", "none"}, {"listDate", "2026-12-01"}, {"privateMode", true}}}});
  EXPECT_EQ(page->names,
            (std::vector<std::string>{"scan_progress", "service_status", "service_status",
                                      "service_status", "service_status", "service_status"}));
  EXPECT_EQ(seen, (std::vector<ServiceState>{ServiceState::unreachable, ServiceState::reachable,
                                             ServiceState::unknown, ServiceState::unreachable,
                                             ServiceState::unreachable}));
  // Index 3 belongs to the fifth event, because scan_progress did not reach the callback.
  EXPECT_EQ(told[3], facts(ServiceState::unreachable, "2026-12-01", true, false));
  EXPECT_EQ(told[4], facts(ServiceState::unreachable, "", false, true));
}

TEST_F(TrayStatusTest, WithAnOfflineListTheNoticeAndTooltipSayWhatIsStillChecked) {
  std::vector<std::string> tips;
  // A second TrayStatus is needed to record tooltips and to use a remote address. It shares the
  // fixture's title and body vectors; the fixture's own status is not started here and adds
  // nothing to them.
  TrayStatus offline{[&](const TrayLook& l) { tips.push_back(l.tooltip); },
                     [this](const std::string& t, const std::string& b) {
                       titles.push_back(t);
                       bodies.push_back(b);
                     },
                     "https://hash.example"};
  offline.start(true);
  offline.set_service(facts(ServiceState::unreachable, "2026-12-01"));
  // The date in the tooltip changes, so the look is shown again, but protection was already
  // degraded. The notice therefore keeps the date 2026-12-01 while the last tooltip has
  // 2026-12-02.
  offline.set_service(
      facts(ServiceState::unreachable, "2026-12-02"));  // a newer list: no new notice
  EXPECT_EQ(titles, std::vector<std::string>{kDegradedTitle});
  EXPECT_EQ(bodies[0],
            "The hash-check service at https://hash.example cannot be reached, so new and changed "
            "files are checked only against the offline list of 2026-12-01 until it answers "
            "again; files the list does not name wait for it. Check this computer's internet "
            "connection.");
  EXPECT_EQ(tips.back(),
            "Halvorn Antivirus: offline, files are checked against the list of 2026-12-02");
}

}  // namespace
}  // namespace halvorn::desktop
