#pragma once
// The system notification for real-time detections: a lone threat is told at once, on its own;
// threats that come together (an archive unpacked into Downloads) are summed into one
// notification when the burst is over, so that forty threats are not forty notifications. Every
// threat still reaches the page on its own (realtime_threat_detected); only the notification is
// summed. Holds a count and a few names, however many threats a burst has.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

using NoticeClock = std::chrono::steady_clock;

inline constexpr const char* kRealtimeThreatNotice = "Threat found by real-time protection: ";
// A threat found this soon after the last notification joins the next one instead.
inline constexpr std::chrono::seconds kNoticeQuiet{1};
// However long a burst goes on, the threats it found so far are told after this.
inline constexpr std::chrono::seconds kNoticeMaxHold{10};
// File names a summed notification lists.
inline constexpr std::size_t kNoticeNamesShown = 3;

class ThreatNotice {
 public:
  // Folders are named from `home` ("Downloads/kit"); empty: by their full path.
  explicit ThreatNotice(std::filesystem::path home) : home_(std::move(home)) {}

  // A threat at `path` (`text`: its path text), or inside the archive there at `member`.
  void add(const std::filesystem::path& path, const std::string& text, NoticeClock::time_point now,
           const std::string& member = {});

  // The body to show now, if the held threats are to be told now. `busy`: more changes wait to
  // be checked, so the burst is not over yet.
  std::optional<std::string> take_due(NoticeClock::time_point now, bool busy);
  // When take_due() is worth asking again; nothing when nothing is held.
  std::optional<NoticeClock::time_point> due() const;
  // The body for whatever is held, at once (the thread ends).
  std::optional<std::string> take_all(NoticeClock::time_point now);

 private:
  std::string body() const;

  std::filesystem::path home_;
  std::size_t count_ = 0;
  std::string first_;                            // the only one, when count_ is 1
  std::vector<std::string> names_;               // the first few file names
  std::optional<std::filesystem::path> folder_;  // the deepest folder holding them all
  NoticeClock::time_point first_at_{};
  NoticeClock::time_point last_at_{};
  NoticeClock::time_point look_at_{};
  std::optional<NoticeClock::time_point> last_shown_;
};

}  // namespace halvorn
