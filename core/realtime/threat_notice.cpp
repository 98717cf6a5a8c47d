#include "realtime/threat_notice.h"

#include <algorithm>

#include "archive/archive_reader.h"
#include "halvorn/text.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

// The folders both lie in, comparing whole components; empty when they share none.
fs::path common_folder(const fs::path& a, const fs::path& b) {
  fs::path shared;
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end() && *i == *j; ++i, ++j) shared /= *i;
  return shared;
}

// "Downloads/kit" for a folder below the home folder; the home folder and folders elsewhere by
// what the user would recognise.
std::string folder_shown(const fs::path& folder, const fs::path& home) {
  if (folder.empty() || folder == folder.root_path()) return "several folders";
  if (!home.empty()) {
    const fs::path inside = folder.lexically_relative(home);
    if (inside == ".") return "your home folder";
    if (!inside.empty() && *inside.begin() != "..") return path_text(inside);
  }
  return path_text(folder);
}

}  // namespace

void ThreatNotice::add(const fs::path& path, const std::string& text, NoticeClock::time_point now,
                       const std::string& member) {
  if (count_ == 0) {
    first_ = path_with_member(text, member);
    first_at_ = now;
    folder_ = path.parent_path();
  } else {
    folder_ = common_folder(*folder_, path.parent_path());
  }
  if (names_.size() < kNoticeNamesShown) {
    names_.push_back(path_with_member(path_text(path.filename()), member));
  }
  ++count_;
  last_at_ = now;
  look_at_ = now;
}

std::optional<NoticeClock::time_point> ThreatNotice::due() const {
  if (count_ == 0) return std::nullopt;
  return look_at_;
}

std::optional<std::string> ThreatNotice::take_due(NoticeClock::time_point now, bool busy) {
  if (count_ == 0) return std::nullopt;
  const auto give_up_at = first_at_ + kNoticeMaxHold;
  if (now < give_up_at) {
    if (busy) {
      look_at_ = std::min(give_up_at, now + kNoticeQuiet);
      return std::nullopt;
    }
    // Threats that follow a notification closely are a slow burst (an unpack that finds one
    // now and then): they wait until a quiet second has passed, to be told together.
    const bool follows_a_notice = last_shown_ && first_at_ - *last_shown_ < kNoticeQuiet;
    if (follows_a_notice && now - last_at_ < kNoticeQuiet) {
      look_at_ = std::min(give_up_at, last_at_ + kNoticeQuiet);
      return std::nullopt;
    }
  }
  return take_all(now);
}

std::optional<std::string> ThreatNotice::take_all(NoticeClock::time_point now) {
  if (count_ == 0) return std::nullopt;
  std::string text = body();
  count_ = 0;
  names_.clear();
  folder_.reset();
  last_shown_ = now;
  return text;
}

std::string ThreatNotice::body() const {
  if (count_ == 1) return kRealtimeThreatNotice + first_;
  std::string text = std::to_string(count_) + " threats found in " +
                     folder_shown(folder_.value_or(fs::path()), home_) + " \u2013 ";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) text += ", ";
    text += names_[i];
  }
  if (count_ > names_.size()) text += " and " + std::to_string(count_ - names_.size()) + " more";
  return text;
}

}  // namespace halvorn
