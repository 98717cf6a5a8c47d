#include "release_service.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>

namespace halvorn::services {

ReleaseService::ReleaseService(const ServiceContext& context,
                               std::function<std::string()> public_url)
    : context_(context), public_url_(std::move(public_url)) {}

ReleaseService::~ReleaseService() {
  stop();
}

Status ReleaseService::start() {
  const ServeOptions& o = context_.options;
  if (o.signing_key_file) {
    auto key = SigningKey::load(*o.signing_key_file);
    if (!key) return Error{key.error()};
    signing_key_.emplace(std::move(*key));
  }
  if (!o.https_port) return {};
  auto server =
      std::make_unique<httplib::SSLServer>(o.tls_cert_file.c_str(), o.tls_key_file.c_str());
  if (!server->is_valid()) {
    return make_error("the release host's certificate " + o.tls_cert_file.string() +
                      " or its key " + o.tls_key_file.string() + " cannot be used");
  }
  server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    context_.log("[SERVICES] " + printable(req.method) + " " + printable(req.path) + " " +
                 std::to_string(res.status) + " (https)");
  });
  // The page reads the manifest from here, so the reply carries the same CORS answer as the
  // main server's.
  server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    context_.answer_origin(req, res);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  attach(*server);
  const int port = *o.https_port == 0
                       ? server->bind_to_any_port(o.host)
                       : (server->bind_to_port(o.host, *o.https_port) ? *o.https_port : -1);
  if (port <= 0) {
    return make_error("cannot listen for HTTPS on " + o.host + ":" + std::to_string(*o.https_port) +
                      " (is another copy of the services already running?)");
  }
  https_port_ = port;
  https_ = std::move(server);
  https_thread_ = std::thread([this] {
    https_->listen_after_bind();
    https_done_ = true;
  });
  return {};
}

void ReleaseService::stop() {
  if (!https_) return;
  // stop() reaches the listener only once it runs, and the thread may not have got there yet.
  while (!https_->is_running() && !https_done_) std::this_thread::yield();
  https_->stop();
  https_thread_.join();
  https_.reset();
}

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
  if (signing_key_) platform["signature_url"] = public_url_() + kSignaturePath;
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
  if (!signing_key_ || !package) {
    send_error(res, 404,
               "No signed package is served here; start the services with --package FILE and "
               "--signing-key FILE");
    return;
  }
  // Signed on each request, so a package rebuilt while the host runs gets its own signature.
  auto signature = signing_key_->sign_file(*package, "halvorn-antivirus.deb", context_.clock());
  if (!signature) {
    context_.log("[SERVICES] cannot sign the package: " + printable(signature.error()));
    send_error(res, 404, "The package file is missing on the server");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(*signature, "text/plain; charset=utf-8");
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
