/*
 * Turns the page's scan commands into jobs and counts the user's scans that run. A scan command's
 * handler checks its arguments at once and returns an error or a job; the job registers its tag,
 * raises the count, collects its input and hands it to report_scan, then undoes both on the way
 * out. The jobs and cancel_scan share one registry of cancel tokens, which is how one call reaches
 * a scan started by another. The count is process-wide and also covers scans that come in through
 * report_user_scan, which have no place in the registry.
 */
#include "scan/scan_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/paths.h"
#include "halvorn/text.h"
#include "scan/chosen_folders.h"
#include "scan/scan_board.h"
#include "scan/scan_driver.h"
#include "scan/scan_targets.h"

namespace halvorn {

namespace {

struct ScanParameters {
  std::uint64_t depth;
  std::uint64_t max_files;
  bool include_docs;
  bool include_desktop;
  std::optional<std::uint64_t> limit_bytes;
};

constexpr std::uint64_t kQuickScanDefaultLimit = 26214400;  // 25 MiB
constexpr std::uint64_t kFullScanLimit = 209715200;         // 200 MiB
constexpr std::size_t kMaxScanIdLength = 64;
constexpr ScanParameters kQuickScan{2, 150, false, true, kQuickScanDefaultLimit};
constexpr ScanParameters kFullScan{3, 500, true, true, kFullScanLimit};

// Running scans by the page's tag, so that cancel_scan can reach them.
class RunningScans {
 public:
  void add(const std::string& id, const CancelToken& token) {
    std::lock_guard lock(mu_);
    // Two scans may run under the same tag; in a multimap neither entry replaces the other.
    running_.emplace(id, token);
  }
  void remove(const std::string& id, const CancelToken& token) {
    std::lock_guard lock(mu_);
    auto [first, last] = running_.equal_range(id);
    for (auto it = first; it != last; ++it) {
      // Tags can repeat, so the entry is picked by its cancel flag; erasing by tag alone would put
      // another running scan out of cancel_scan's reach.
      if (it->second.shares_flag_with(token)) {
        running_.erase(it);
        return;
      }
    }
  }
  // Cancels each scan under the tag. False means none is registered, which is also the answer
  // before a scan's job has begun, since the job itself adds the tag.
  bool cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto [first, last] = running_.equal_range(id);
    if (first == last) return false;
    for (auto it = first; it != last; ++it) it->second.cancel();
    return true;
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, CancelToken> running_;
};

std::atomic<unsigned>& user_scans() {
  static std::atomic<unsigned> count{0};
  return count;
}

Result<std::optional<std::string>> arg_scan_id(const Json& args, const std::string& command) {
  if (!args.is_object()) return std::optional<std::string>{};
  const auto it = args.find("scanId");
  // A missing or null tag is no error: the scan runs, but cancel_scan cannot reach it and its
  // events carry no scanId.
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  auto text = arg_string(args, "scanId", command);
  if (!text) return make_error(text.error());
  std::string id = std::move(*text);
  if (id.empty() || id.size() > kMaxScanIdLength) {
    return make_error("invalid args `scanId` for command `" + command + "`: " + "expected 1 to " +
                      std::to_string(kMaxScanIdLength) + " characters");
  }
  return std::optional<std::string>(std::move(id));
}

// The work of one scan command: collect, then check and report; registered under its tag
// while it runs.
Job scan_job(const AppHandle& app, const std::shared_ptr<RunningScans>& running,
             std::function<ScanInput(const CancelToken&)> collect, ScanRun run) {
  return [app, running, collect = std::move(collect), run = std::move(run)]() -> CommandReply {
    if (run.scan_id) running->add(*run.scan_id, run.cancel);
    user_scans().fetch_add(1);
    // A destructor does the undoing, so the count and the tag are given back after an exception
    // too. Its references point into the job's own captures, which outlive this call.
    struct Unregister {
      const std::shared_ptr<RunningScans>& running;
      const ScanRun& run;
      ~Unregister() {
        user_scans().fetch_sub(1);
        if (run.scan_id) running->remove(*run.scan_id, run.cancel);
      }
    } unregister{running, run};
    // Collecting starts after the tag is registered and gets the same token, so a cancel can reach
    // that step too.
    const Status status = report_scan(app, collect(run.cancel), run);
    if (!status) return CommandReply::failure(status.error());
    return CommandReply::success();
  };
}

std::function<ScanInput(const CancelToken&)> user_folders(ScanParameters p) {
  // The parameters are captured by value because the returned function may run later, when the
  // handler that built it has returned.
  return [p](const CancelToken& cancel) -> ScanInput {
    return collect_user_folders(p.depth, p.max_files, p.include_docs, p.include_desktop,
                                p.limit_bytes, true, &cancel);
  };
}

// The folders a scan_folder call may walk: one the user chose in the folder chooser during this
// run or a protected folder (`path`), or every protected folder (`protectedFolders`: true). The
// page's word alone opens no other folder: a scan's progress names every file it walks.
Result<std::vector<std::filesystem::path>> scan_folder_roots(const Json& args) {
  const std::string command = "scan_folder";
  if (has_arg(args, "protectedFolders")) {
    auto all = arg_bool(args, "protectedFolders", command);
    if (!all) return make_error(all.error());
    // Refused are both arguments together and `protectedFolders` set to false; what remains is
    // true on its own.
    if (has_arg(args, "path") || !*all) {
      return invalid_arg("path", command,
                         "give exactly one of `path` and `protectedFolders`: true");
    }
    std::vector<std::filesystem::path> roots;
    for (auto& folder : protected_user_folders()) {
      struct stat st {};
      // A protected folder that does not exist, or is no folder, is skipped; the call fails just
      // when none is left.
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        roots.push_back(std::move(folder));
    }
    if (roots.empty()) return make_error("scan_folder: none of the protected folders exists");
    return roots;
  }
  auto path = arg_string(args, "path", command);
  if (!path) return make_error(path.error());
  const std::filesystem::path folder(*path);
  const auto folders = protected_user_folders();
  // Whole paths are compared, so a subfolder of a protected folder does not pass the second test
  // through its parent.
  const bool known = was_chosen_folder(folder) ||
                     std::find(folders.begin(), folders.end(), folder) != folders.end();
  if (!known) {
    return make_error("scan_folder: " + quoted_path(folder) +
                      " was not chosen in the folder chooser; only a folder the user chose there "
                      "during this run, or a protected folder, is scanned");
  }
  struct stat st {};
  // Being known says nothing about the disk: a chosen folder may have been removed since, so it is
  // checked again before the walk.
  if (!folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return make_error("scan_folder: " + quoted_path(folder) + " is not a folder");
  }
  return std::vector<std::filesystem::path>{folder};
}

}  // namespace

ScanInput collect_quick_scan(const CancelToken& cancel) {
  return user_folders(kQuickScan)(cancel);
}

ScanInput collect_full_scan(const CancelToken& cancel) {
  return user_folders(kFullScan)(cancel);
}

unsigned user_scans_running() {
  return user_scans().load();
}

// Raises the same count as the commands' jobs. The guard lowers it again however report_scan ends,
// or user_scans_running would stay above zero for the rest of the run.
Status report_user_scan(const AppHandle& app, ScanInput input, const ScanRun& run) {
  user_scans().fetch_add(1);
  struct Uncount {
    ~Uncount() { user_scans().fetch_sub(1); }
  } uncount;
  return report_scan(app, std::move(input), run);
}

void register_scan_commands(CommandTable& table, const AppHandle& app) {
  auto running = std::make_shared<RunningScans>();

  table.add(
      "quick_scan", CommandMode::kBlocking,
      [app, running](const Json& args) -> Result<Job> {
        auto max_bytes = arg_optional_u64(args, "maxBytes", "quick_scan");
        if (!max_bytes) return make_error(max_bytes.error());
        auto id = arg_scan_id(args, "quick_scan");
        if (!id) return make_error(id.error());
        ScanParameters p = kQuickScan;
        // The default replaces just an absent number; a 0 that gets here stays 0.
        p.limit_bytes = max_bytes->value_or(kQuickScanDefaultLimit);
        ScanRun run;
        run.label = "Quick scan";
        run.source = DetectionSource::kQuickScan;
        run.scan_id = std::move(*id);
        run.progress_bytes = true;  // the page's time left
        return scan_job(app, running, user_folders(p), std::move(run));
      },
      "Quick scan task failed: ");

  table.add(
      "fake_full_scan", CommandMode::kBlocking,
      [app, running](const Json& args) -> Result<Job> {
        auto id = arg_scan_id(args, "fake_full_scan");
        if (!id) return make_error(id.error());
        const ScanParameters p = kFullScan;
        ScanRun run;
        run.label = "Full scan";
        run.source = DetectionSource::kFullScan;
        run.scan_id = std::move(*id);
        run.progress_bytes = true;  // the page's time left
        return scan_job(app, running, user_folders(p), std::move(run));
      },
      "Full scan task failed: ");

  table.add(
      "scan_folder", CommandMode::kBlocking,
      [app, running](const Json& args) -> Result<Job> {
        auto roots = scan_folder_roots(args);
        if (!roots) return make_error(roots.error());
        auto id = arg_scan_id(args, "scan_folder");
        if (!id) return make_error(id.error());
        ScanRun run;
        run.label = roots->size() > 1 ? "Scan without limits" : "Custom scan";
        run.source = DetectionSource::kFolderScan;
        run.scan_id = std::move(*id);
        run.progress_bytes = true;
        // Must come before the capture below, which moves the roots away.
        if (!has_arg(args, "protectedFolders")) run.folder = path_text(roots->front());
        // No count or depth limit: the folders are walked as they are checked.
        auto collect = [roots = std::move(roots).value()](const CancelToken&) -> ScanInput {
          // The token is not needed here: nothing is walked yet, and report_scan passes run.cancel
          // to check_walk.
          return WalkPlan{roots, WalkLimits{}, {}};
        };
        return scan_job(app, running, collect, std::move(run));
      },
      "Custom scan task failed: ");

  // A page made while scans run picks up the one it started from here.
  table.add("get_running_scans", CommandMode::kSync, [](const Json&) -> Result<Job> {
    return Job([] { return CommandReply::success(scan_board().list()); });
  });

  table.add("cancel_scan", CommandMode::kSync, [running](const Json& args) -> Result<Job> {
    auto id = arg_string(args, "scanId", "cancel_scan");
    if (!id) return make_error(id.error());
    // When no such scan runs the answer is false, not an error: a scan may end just before its
    // cancel arrives.
    return Job(
        [running, id = std::move(*id)] { return CommandReply::success(running->cancel(id)); });
  });
}

}  // namespace halvorn
