/*
 * Holds one JSON entry per scan under a mutex; add hands out the number that update and remove
 * later need to find that entry again.
 */
#include "scan/scan_board.h"

#include <algorithm>

namespace halvorn {

std::uint64_t ScanBoard::add(OrderedJson entry) {
  std::lock_guard lock(mu_);
  const std::uint64_t place = next_++;
  scans_.emplace_back(place, std::move(entry));
  return place;
}

void ScanBoard::update(std::uint64_t place, const OrderedJson& progress) {
  std::lock_guard lock(mu_);
  // A place already removed matches no entry, so a late update does nothing.
  for (auto& [p, entry] : scans_) {
    if (p != place) continue;
    for (const auto& [key, value] : progress.items()) entry[key] = value;
    return;
  }
}

void ScanBoard::remove(std::uint64_t place) {
  std::lock_guard lock(mu_);
  std::erase_if(scans_, [place](const auto& s) { return s.first == place; });
}

OrderedJson ScanBoard::list() const {
  std::lock_guard lock(mu_);
  OrderedJson out = OrderedJson::array();
  // The entries are copied under the lock, so the caller's array stays as it was while scans go
  // on.
  for (const auto& [place, entry] : scans_) out.push_back(entry);
  return out;
}

ScanBoard& scan_board() {
  static ScanBoard* board = new ScanBoard;  // workers may still report while the process ends
  return *board;
}

}  // namespace halvorn
