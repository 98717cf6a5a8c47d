// The notification of real-time detections: what it says of one threat and of a burst, and when
// a burst is over.

#include "realtime/threat_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvorn/text.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Feeds a ThreatNotice hand-made times, so that its waiting rules are tested without sleeping.
// Threats go in through add with a path, its display text and a time; take_due is then given the
// current time and whether more changes are waiting, and returns a text only when the burst is
// over or has lasted too long. The first test fixes the wording of one batch, the second the
// timing. Each case builds its own notice, because an earlier notification delays the next one.
const NoticeClock::time_point kStart = NoticeClock::time_point{} + 1h;

TEST(ThreatNotice, TellsOneThreatAsBeforeAndABurstByItsFolderAndFirstNames) {
  struct Case {
    const char* what;
    fs::path home;
    std::vector<fs::path> threats;
    std::string body;
  };
  // The folder named is the deepest one that holds all the threats, so kit/a.exe and kit/lib/b.so
  // give kit. It is shown relative to the home folder when it lies below it. At most three file
  // names follow, so four threats leave 4 - 3 = "1 more".
  const std::vector<Case> cases = {
      {"one",
       "/home/ann",
       {"/home/ann/Downloads/x.exe"},
       "Threat found by real-time protection: /home/ann/Downloads/x.exe"},
      {"two in a folder",
       "/home/ann",
       {"/home/ann/Downloads/kit/a.exe", "/home/ann/Downloads/kit/b.exe"},
       "2 threats found in Downloads/kit \u2013 a.exe, b.exe"},
      {"more than it names, one below the others",
       "/home/ann",
       {"/home/ann/Downloads/kit/a.exe", "/home/ann/Downloads/kit/lib/b.so",
        "/home/ann/Downloads/kit/c.exe", "/home/ann/Downloads/kit/d.exe"},
       "4 threats found in Downloads/kit \u2013 a.exe, b.so, c.exe and 1 more"},
      {"two protected folders",
       "/home/ann",
       {"/home/ann/Downloads/x", "/home/ann/Desktop/y"},
       "2 threats found in your home folder \u2013 x, y"},
      {"a folder kept elsewhere",
       "/home/ann",
       {"/mnt/data/a/x", "/mnt/data/b/y"},
       "2 threats found in /mnt/data \u2013 x, y"},
      {"nothing in common",
       "/home/ann",
       {"/srv/x", "/mnt/y"},
       "2 threats found in several folders \u2013 x, y"},
      {"no home folder known",
       "",
       {"/home/ann/Downloads/kit/a", "/home/ann/Downloads/kit/b"},
       "2 threats found in /home/ann/Downloads/kit \u2013 a, b"},
      {"a name that is not UTF-8",
       "/home/ann",
       {"/home/ann/Downloads/ok", std::string("/home/ann/Downloads/caf\xe9")},
       "2 threats found in Downloads \u2013 ok, caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreatNotice notice(c.home);
    for (const fs::path& p : c.threats) notice.add(p, path_text(p), kStart);
    EXPECT_EQ(notice.take_due(kStart, false), c.body);
    // Taking the text empties the notice, so there is no time left to wake up for.
    EXPECT_FALSE(notice.due().has_value());
  }
}

TEST(ThreatNotice, ABurstIsToldOnceItIsOverOrAfterTenSeconds) {
  const fs::path a = "/home/ann/Downloads/a", b = "/home/ann/Downloads/b";
  const std::string one_a = "Threat found by real-time protection: /home/ann/Downloads/a";
  const std::string one_b = "Threat found by real-time protection: /home/ann/Downloads/b";
  {
    SCOPED_TRACE("held while more changes wait, told when they are done");
    ThreatNotice notice("/home/ann");
    notice.add(a, path_text(a), kStart);
    // True says that more changes are waiting, which holds the text back even though a threat is
    // there to tell.
    EXPECT_FALSE(notice.take_due(kStart, true));
    notice.add(b, path_text(b), kStart + 3s);
    EXPECT_FALSE(notice.take_due(kStart + 3s, true));
    EXPECT_EQ(notice.take_due(kStart + 4s, false), "2 threats found in Downloads \u2013 a, b");
  }
  {
    SCOPED_TRACE("a storm that does not end is told after ten seconds");
    ThreatNotice notice("/home/ann");
    notice.add(a, path_text(a), kStart);
    EXPECT_FALSE(notice.take_due(kStart + 9s, true));
    // Only an upper limit is checked: the notice may ask to be woken earlier, but no later than
    // ten seconds after the first held threat.
    EXPECT_LE(*notice.due(), kStart + 10s);
    EXPECT_EQ(notice.take_due(kStart + 10s, true), one_a);
  }
  {
    SCOPED_TRACE("a threat right after a notification waits for a quiet second");
    ThreatNotice notice("/home/ann");
    notice.add(a, path_text(a), kStart);
    EXPECT_EQ(notice.take_due(kStart, false), one_a);
    notice.add(b, path_text(b), kStart + 500ms);
    EXPECT_FALSE(notice.take_due(kStart + 500ms, false));
    // The quiet second counts from the new threat, not from the last notification: 500 ms + 1 s =
    // 1500 ms.
    EXPECT_EQ(*notice.due(), kStart + 1500ms);
    EXPECT_EQ(notice.take_due(kStart + 1500ms, false), one_b);
  }
  {
    SCOPED_TRACE("a threat long after the last notification is told at once");
    ThreatNotice notice("/home/ann");
    notice.add(a, path_text(a), kStart);
    EXPECT_EQ(notice.take_due(kStart, false), one_a);
    // Five seconds after the last notification no quiet second is needed, so the same call that
    // was refused above at 500 ms succeeds.
    notice.add(b, path_text(b), kStart + 5s);
    EXPECT_EQ(notice.take_due(kStart + 5s, false), one_b);
  }
  {
    SCOPED_TRACE("at the end, whatever is held");
    ThreatNotice notice("/home/ann");
    notice.add(a, path_text(a), kStart);
    // The waiting changes would hold this threat; take_all ignores that, and a second call finds
    // nothing left.
    EXPECT_FALSE(notice.take_due(kStart, true));
    EXPECT_EQ(notice.take_all(kStart), one_a);
    EXPECT_FALSE(notice.take_all(kStart));
  }
}

}  // namespace
}  // namespace halvorn
