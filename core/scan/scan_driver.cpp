#include "scan/scan_driver.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <utility>

#include "detection/detection.h"
#include "detection/hashing.h"
#include "halvorn/log.h"
#include "halvorn/text.h"
#include "threat_api/client.h"
#include "threat_api/wire.h"

namespace halvorn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnDash = "\xE2\x80\x93";  // U+2013, between blanks in notification bodies

void emit_quietly(const AppHandle& app, const std::string& name, const OrderedJson& payload) {
  report_quietly([&] { app.emit(name, payload); });
}

void notify_quietly(const AppHandle& app, const std::string& body,
                    NotifyTarget target = NotifyTarget::dashboard) {
  report_quietly([&] { app.notify(kNotificationTitle, body, target); });
}

std::optional<std::uint64_t> size_now(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<std::string> file_extension_for_lookup(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return utf8_lower(std::string_view(name).substr(dot + 1));  // nullopt when not UTF-8
}

Status run_hash_lookup_scan(const AppHandle& app, const std::vector<fs::path>& paths,
                            const std::string& label) {
  if (paths.empty()) {
    emit_quietly(app, "scan_finished", threats_payload({}));
    return Status::success();
  }

  const std::size_t total = paths.size();
  log_out("[SCAN] " + label + " starting. paths_to_scan=" + std::to_string(total));
  const auto started = std::chrono::steady_clock::now();

  std::vector<HashedFile> hashed;
  hashed.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    OrderedJson progress = OrderedJson::object();
    progress["file"] = path_text(paths[i]);
    progress["current"] = static_cast<std::uint64_t>(i + 1);
    progress["total"] = static_cast<std::uint64_t>(total);
    emit_quietly(app, "scan_progress", progress);

    if (auto digest = sha256_of_file(paths[i]))
      hashed.push_back(HashedFile{paths[i], std::move(*digest)});
    // Gives the page's event loop room to draw the progress now and then.
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  log_out("[SCAN] " + label + " hashing done in " +
          duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
          ". hashed_ok=" + std::to_string(hashed.size()) + "/" + std::to_string(total));

  std::vector<ThreatApiFile> files;
  files.reserve(hashed.size());
  for (const auto& h : hashed) {
    files.push_back(ThreatApiFile{h.sha256, size_now(h.path), file_extension_for_lookup(h.path)});
  }

  auto results = call_threat_api_batch(std::move(files), app.threat_api);
  if (!results) {
    log_err("[SCAN] " + label + " API error: " + results.error());
    emit_quietly(app, "scan_finished", threats_payload({}));
    notify_quietly(app, label + " failed " + kEnDash + " could not verify results.");
    return make_error(results.error());
  }

  const std::vector<Detection> threats = detections_in_order(hashed, *results);
  emit_quietly(app, "scan_finished", threats_payload(threats));
  if (threats.empty()) {
    notify_quietly(app, label + " completed " + kEnDash + " no threats found.");
  } else {
    // A click on it opens the threat review, where the found files are.
    notify_quietly(app,
                   label + " completed " + kEnDash + " " + std::to_string(threats.size()) +
                       " threat(s) found.",
                   NotifyTarget::review);
  }
  return Status::success();
}

}  // namespace halvorn
