/*
 * Answers the updater's three requests from a package file named in the options and a signature
 * file beside it. Each handler checks the origin first and then looks at the disk again, so a
 * package signed while the services run is picked up without a restart. The manifest builds its
 * addresses from a callback at request time, because the ports are not known when the service is
 * constructed. Signatures are read whole into memory, while packages are streamed in pieces.
 */
#include "release_service.h"

#include <algorithm>
#include <fstream>
#include <memory>

namespace halvorn::services {

std::filesystem::path signature_file(const std::filesystem::path& package) {
  return package.string() + ".minisig";
}

void ReleaseService::check_files() const {
  const auto& package = context_.options.package_file;
  if (!package) return;
  std::error_code ec, sig_ec;
  const auto built = std::filesystem::last_write_time(*package, ec);
  const auto signed_at = std::filesystem::last_write_time(signature_file(*package), sig_ec);
  if (sig_ec) {
    context_.log("[SERVICES] warning: " + signature_file(*package).string() +
                 " does not exist: the manifest names no signature, and the update command "
                 "installs nothing (sign the package where it is built: halvorn-services sign)");
  } else if (!ec && built > signed_at) {
    context_.log(
        "[SERVICES] warning: the package is newer than its signature; if it was rebuilt, "
        "sign it again (halvorn-services sign)");
  }
}

// The routes capture this, so the service must outlive the server it is attached to; the same
// service can be attached to more than one.
void ReleaseService::attach(httplib::Server& server) {
  server.Get(kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_manifest(req, res);
  });
  server.Get(kPackagePath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_package(req, res);
  });
  server.Get(kSignaturePath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_signature(req, res);
  });
}

void ReleaseService::handle_manifest(const httplib::Request& req, httplib::Response& res) {
  if (!context_.check_origin(req, res)) return;
  const ServeOptions& o = context_.options;
  res.set_header("Cache-Control", "no-store");
  Json platform{{"url", public_url_() + kPackagePath}};
  std::error_code ec;
  // The error_code overload reports a file that cannot be examined as false instead of throwing,
  // and the manifest then simply has no signature_url.
  if (o.package_file && std::filesystem::is_regular_file(signature_file(*o.package_file), ec))
    platform["signature_url"] = public_url_() + kSignaturePath;
  send_json(res, 200,
            Json{{"version", o.release_version},
                 {"notes", o.release_notes.empty()
                               ? "Development build served by the local reference services."
                               : o.release_notes},
                 {"platforms", {{"linux-x86_64", platform}}}});
}

void ReleaseService::handle_signature(const httplib::Request& req, httplib::Response& res) {
  if (!context_.check_origin(req, res)) return;
  const auto& package = context_.options.package_file;
  std::string signature;
  if (package) {
    std::ifstream in(signature_file(*package), std::ios::binary);
    // A minisign signature is four short lines; anything much larger is not one.
    signature.resize(4096);
    in.read(signature.data(), static_cast<std::streamsize>(signature.size()));
    // The test is inverted on purpose: a read that fills all 4096 bytes leaves the stream good,
    // which means the file is too large, and the text is dropped. A 300-byte file ends the read
    // early, the stream turns false and gcount gives 300. A file that did not open gives 0 and so
    // ends in the 404 below.
    signature.resize(in ? 0 : static_cast<std::size_t>(in.gcount()));
  }
  if (signature.empty()) {
    send_error(res, 404,
               "No signed package is served here; sign the package where it is built "
               "(halvorn-services sign) and serve it with its .minisig beside it");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(signature, "text/plain; charset=utf-8");
}

void ReleaseService::handle_package(const httplib::Request& req, httplib::Response& res) {
  if (!context_.check_origin(req, res)) return;
  const auto& package = context_.options.package_file;
  if (!package) {
    send_error(res, 404, "No package is served here; start the services with --package FILE");
    return;
  }
  // The content provider runs after this handler has returned, so the lambda shares ownership of
  // the stream and keeps it open until the reply is finished.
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
                             // A short read leaves the stream's fail bit set, and seekg would then
                             // do nothing; clearing it first lets each call start afresh at its
                             // own offset.
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(offset));
                             // The library calls again with a later offset until the whole length
                             // is sent, so a piece may be smaller than asked: 150000 bytes go out
                             // as 65536, 65536 and 18928.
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
