#pragma once
// The release host: the manifest the updater reads, the package it downloads and the package's
// signature. Besides the main server it can listen on an HTTPS port of its own, because the
// copied update command downloads over HTTPS only; in development that port carries a
// certificate made on this machine.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_support.h"
#include "package_signing.h"

namespace halvorn::services {

inline constexpr const char* kManifestPath = "/antivirus/latest.json";
inline constexpr const char* kPackagePath = "/antivirus/halvorn-antivirus.deb";
inline constexpr const char* kSignaturePath = "/antivirus/halvorn-antivirus.deb.minisig";

class ReleaseService {
 public:
  // `public_url` gives the base of the package's address (it knows the bound ports).
  ReleaseService(const ServiceContext& context, std::function<std::string()> public_url);
  ~ReleaseService();
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  void attach(httplib::Server& server);
  // Reads the signing key and starts the HTTPS listener when the options ask for them.
  Status start();
  void stop();
  // The HTTPS listener's port, when it runs.
  std::optional<int> https_port() const { return https_port_; }

 private:
  void handle_manifest(const httplib::Request& req, httplib::Response& res);
  void handle_package(const httplib::Request& req, httplib::Response& res);
  void handle_signature(const httplib::Request& req, httplib::Response& res);

  const ServiceContext& context_;
  std::function<std::string()> public_url_;
  std::optional<SigningKey> signing_key_;
  std::unique_ptr<httplib::Server> https_;
  std::thread https_thread_;
  std::atomic<bool> https_done_{false};
  std::optional<int> https_port_;
};

}  // namespace halvorn::services
