#pragma once
// The release host: the manifest the updater reads and the package it downloads.

#include <string>

#include "http_support.h"

namespace halvorn::services {

inline constexpr const char* kManifestPath = "/antivirus/latest.json";
inline constexpr const char* kPackagePath = "/antivirus/halvorn-antivirus.deb";

class ReleaseService {
 public:
  // `public_url` gives the base of the package's address (it knows the bound port).
  ReleaseService(const ServiceContext& context, std::function<std::string()> public_url)
      : context_(context), public_url_(std::move(public_url)) {}
  void attach(httplib::Server& server);

 private:
  void handle_manifest(const httplib::Request& req, httplib::Response& res);
  void handle_package(const httplib::Request& req, httplib::Response& res);

  const ServiceContext& context_;
  std::function<std::string()> public_url_;
};

}  // namespace halvorn::services
