/*
 * Turns the argument vector into a ScanCommand, or into an exit status when no scan should run.
 * The CLI library fills plain local variables and checks presence and ranges; the code after the
 * parse then reads the key file, converts the size text, trims the URL and makes the paths
 * absolute. A failed check there prints its reason on standard error and returns kNotChecked at
 * once.
 */
#include "scan_command.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "halvorn/build_settings.h"
#include "halvorn/text.h"

namespace fs = std::filesystem;

namespace halvorn::cli {
namespace {

// The statuses listed here must stay in step with the constants in scan_command.h and with what
// exit_status returns.
const char* const kFooter = R"(Exit status:
  0  every file was checked and none is a threat
  1  at least one threat was found
  2  no threat was found, but something could not be checked: the service could not be
     reached or answered badly, a path could not be read, an archive member could not be
     unpacked (encrypted, damaged, past a limit), or the scan was interrupted
With --offline (or while the service cannot be reached), a file is checked against the app's
copy of the known-bad list only, and the output names the list's date. Private mode, set in
Halvorn Antivirus, is followed too: no digest is sent, and only a list the service declared
complete can call a file clean.
Nothing is ever moved or deleted; act on detections in Halvorn Antivirus.)";

// Accepts "500", "20K", "10M", "2G" (powers of 1024).
std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text[0] == '-') return std::nullopt;
  // `used` is the number of characters std::stoull consumed, so the rest is the unit: "20K" leaves
  // "K" and gives 20 * 1024 = 20480. Fractions are refused, since "1.5M" leaves ".5M", which is no
  // known unit.
  std::string suffix = text.substr(used);
  std::uint64_t mult = 1;
  if (suffix == "" || suffix == "B") {
    mult = 1;
  } else if (suffix == "K" || suffix == "KiB" || suffix == "k") {
    mult = 1ULL << 10;
  } else if (suffix == "M" || suffix == "MiB") {
    mult = 1ULL << 20;
  } else if (suffix == "G" || suffix == "GiB") {
    mult = 1ULL << 30;
  } else {
    return std::nullopt;
  }
  // Dividing the maximum finds an overflow before the multiplication can wrap. With "G" the
  // multiplier is 2^30, so the largest accepted number is 2^34 - 1.
  if (n > UINT64_MAX / mult) return std::nullopt;
  return n * mult;
}

}  // namespace

std::variant<ScanCommand, int> parse_scan_command(int argc, char** argv) {
  CLI::App app{"Checks files against the Halvorn hash-check service and lists the threats.",
               "halvorn-scan"};
  app.footer(kFooter);
  std::vector<std::string> paths;
  // The range check below refuses a typed 0, so 0 here can only mean that the option was not
  // given.
  unsigned workers = 0;
  bool json = false;
  std::vector<std::string> excludes;
  std::string max_size_text;
  bool no_cache = false;
  bool quiet = false;
  bool ignore_allowlist = false;
  bool no_archives = false;
  // Starts from the default in ScanOptions, so leaving the option out changes nothing. The help
  // text below states the number by hand and has to follow that default.
  unsigned archive_depth = ScanOptions{}.archive_depth;
  std::string url = build_settings::kHashCheckBaseUrl;
  bool offline = false;
  std::string list_key_file;
  app.add_option("PATH", paths,
                 "Files or folders to scan (folders are walked; links inside "
                 "them are not followed)")
      ->required();
  app.add_option("-j,--workers", workers, "Hashing threads (default: one per core)")
      ->check(CLI::Range(1u, 256u));
  app.add_flag("--json", json, "Print one JSON object per detection and a final summary object");
  app.add_option("-x,--exclude", excludes,
                 "Leave out entries matching this shell pattern (a pattern without '/' matches "
                 "names, one with '/' whole paths); repeatable")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--max-size", max_size_text,
                 "Leave out files larger than this (e.g. 500, 20K, 10M, 2G)");
  app.add_flag("--no-cache", no_cache, "Read every file again instead of using cached digests");
  app.add_flag("-q,--quiet", quiet,
               "Print detections only: no progress, unreadable paths or summary text");
  app.add_flag("--ignore-allowlist", ignore_allowlist,
               "Also check and report files whose digest was allowed in the app");
  app.add_flag("--no-archives", no_archives,
               "Check archives and compressed files as files only, without looking inside");
  app.add_option("--archive-depth", archive_depth,
                 "Look into archives inside archives down to this many levels (default: 3)")
      ->check(CLI::Range(1u, 16u));
  app.add_option("--url", url, "Origin of the hash-check service (default: this build's)");
  app.add_flag("--offline", offline,
               "Check against the app's copy of the known-bad list only: no digest leaves the "
               "machine");
  app.add_option("--list-key", list_key_file,
                 "The minisign public-key file the list's copy is checked with (default: this "
                 "build's)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError: app.exit prints the text and returns 0,
    // which is passed on. Its other codes are folded into kNotChecked, so a usage error cannot be
    // mistaken for status 1, threats found.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kNotChecked;
  }

  ScanCommand command;
  command.style = {json, quiet};
  ScanOptions& options = command.options;
  options.label = "Command-line scan";
  options.workers = workers;
  options.exclude_globs = excludes;
  // The command line names what to switch off and the options name what is on, hence the
  // negations; without these flags the cache, the allowlist and the look into archives are all in
  // use.
  options.use_cache = !no_cache;
  options.use_allowlist = !ignore_allowlist;
  options.look_in_archives = !no_archives;
  options.archive_depth = archive_depth;
  options.offline_only = offline;
  command.list_public_key = build_settings::kListPublicKey;
  if (!list_key_file.empty()) {
    std::ifstream in(list_key_file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A failed open shows in the state of `in`, but an empty file does not, so the text is tested
    // as well.
    if (!in || bytes.str().empty()) {
      std::cerr << "halvorn-scan: --list-key: cannot read " << list_key_file << "\n";
      return kNotChecked;
    }
    command.list_public_key = base64_bytes(bytes.str());
  }
  if (!max_size_text.empty()) {
    auto limit = parse_size(max_size_text);
    if (!limit) {
      std::cerr << "halvorn-scan: --max-size: not a size: " << max_size_text << "\n";
      return kNotChecked;
    }
    options.max_file_bytes = limit;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // An address made of slashes alone has been trimmed to nothing by now and is refused too. An
  // offline scan may go without one.
  if (url.empty() && !offline) {
    std::cerr << "halvorn-scan: no hash-check service address (use --url)\n";
    return kNotChecked;
  }
  command.url = url;
  for (const auto& p : paths) {
    std::error_code ec;
    // Works on the text of the path, so a path that does not exist is not refused here:
    // "docs/../a" given in /home/u becomes /home/u/a. If the current directory cannot be
    // determined, the path is kept as typed.
    fs::path abs = fs::absolute(p, ec);
    options.roots.push_back(ec ? fs::path(p) : abs.lexically_normal());
  }
  return command;
}

}  // namespace halvorn::cli
