#pragma once
// The release host: the manifest the updater reads, the package it downloads and the package's
// signature. The signature is made once, where the package is built (`halvorn-services sign`),
// and served as the file beside the package: the host holds no secret key, so whoever can change
// the files it serves still cannot make a package that the app's update command accepts. Besides
// the main port it can be served on an HTTPS port of its own, because the copied update command
// downloads over HTTPS only; in development that port carries a certificate made on this machine.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "http_support.h"

namespace halvorn::services {

inline constexpr const char* kManifestPath = "/antivirus/latest.json";
inline constexpr const char* kPackagePath = "/antivirus/halvorn-antivirus.deb";
inline constexpr const char* kSignaturePath = "/antivirus/halvorn-antivirus.deb.minisig";

// Where the signature of a package is kept: beside it, with ".minisig" added.
std::filesystem::path signature_file(const std::filesystem::path& package);

class ReleaseService {
 public:
  // `public_url` gives the base of the package's address (it knows the bound ports).
  ReleaseService(const ServiceContext& context, std::function<std::string()> public_url)
      : context_(context), public_url_(std::move(public_url)) {}

  void attach(httplib::Server& server);
  // What an operator should hear about the files at start (a signature older than the package).
  void check_files() const;

 private:
  void handle_manifest(const httplib::Request& req, httplib::Response& res);
  void handle_package(const httplib::Request& req, httplib::Response& res);
  void handle_signature(const httplib::Request& req, httplib::Response& res);

  const ServiceContext& context_;
  std::function<std::string()> public_url_;
};

}  // namespace halvorn::services
