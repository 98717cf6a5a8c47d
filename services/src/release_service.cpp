#include "release_service.h"

#include <algorithm>
#include <fstream>
#include <memory>

namespace halvorn::services {

void ReleaseService::attach(httplib::Server& server) {
  server.Get(kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_manifest(req, res);
  });
  server.Get(kPackagePath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_package(req, res);
  });
}

void ReleaseService::handle_manifest(const httplib::Request& req, httplib::Response& res) {
  if (!context_.check_origin(req, res)) return;
  const ServeOptions& o = context_.options;
  res.set_header("Cache-Control", "no-store");
  send_json(res, 200,
            Json{{"version", o.release_version},
                 {"notes", o.release_notes.empty()
                               ? "Development build served by the local reference services."
                               : o.release_notes},
                 {"platforms", {{"linux-x86_64", {{"url", public_url_() + kPackagePath}}}}}});
}

void ReleaseService::handle_package(const httplib::Request& req, httplib::Response& res) {
  if (!context_.check_origin(req, res)) return;
  const auto& package = context_.options.package_file;
  if (!package) {
    send_error(res, 404, "No package is served here; start the services with --package FILE");
    return;
  }
  auto file = std::make_shared<std::ifstream>(*package, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(*package, ec);
  if (!*file || ec) {
    send_error(res, 404, "The package file is missing on the server");
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"halvorn-antivirus.deb\"");
  res.set_content_provider(static_cast<std::size_t>(size), "application/vnd.debian.binary-package",
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(offset));
                             const auto want = std::min(length, sizeof buf);
                             file->read(buf, static_cast<std::streamsize>(want));
                             const auto got = file->gcount();
                             if (got <= 0)
                               return false;  // the file shrank under us: end the response
                             sink.write(buf, static_cast<std::size_t>(got));
                             return true;
                           });
}

}  // namespace halvorn::services
