#pragma once
// The scans running now, each with its last progress as the page was told it. A page made while
// a scan runs (the window opened again) reads it here instead of waiting for the next event.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/app.h"

namespace halvorn {

class ScanBoard {
 public:
  // `entry` is the scan's description ({kind, label, scanId?, folder?...}); answers its place.
  std::uint64_t add(OrderedJson entry);
  // The progress event just sent (its members replace the entry's).
  void update(std::uint64_t place, const OrderedJson& progress);
  void remove(std::uint64_t place);
  // In the order the scans started.
  OrderedJson list() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, OrderedJson>> scans_;
};

// The process's board; report_scan keeps it.
ScanBoard& scan_board();

}  // namespace halvorn
