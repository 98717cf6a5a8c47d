#pragma once
// halvorn-scan's command line: what to scan and how to say what was found.

#include <string>
#include <variant>

#include "halvorn/scan.h"

namespace halvorn::cli {

// Exit statuses (the manual page and --help say what each means).
inline constexpr int kClean = 0;
inline constexpr int kThreats = 1;
inline constexpr int kNotChecked = 2;

struct OutputStyle {
  bool json = false;   // one JSON object per detection and a summary object, on stdout
  bool quiet = false;  // detections only
};

struct ScanCommand {
  ScanOptions options;  // roots made absolute
  std::string url;      // the hash-check service's origin, without a trailing slash
  // The known-bad list key in its build-setting form (Base64 of a minisign public-key file).
  std::string list_public_key;
  OutputStyle style;
};

// The scan the command line asks for, or the exit status when there is none to run: help was
// printed (0), or a usage error was said on standard error (kNotChecked).
std::variant<ScanCommand, int> parse_scan_command(int argc, char** argv);

}  // namespace halvorn::cli
