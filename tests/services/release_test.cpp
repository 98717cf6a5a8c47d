/*
 * Checks what the release host answers over plain HTTP: a manifest with version, notes and package
 * address, and the package itself. Each test starts servers with the options it needs and asks
 * them through the client they hand out.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "fixture.h"

namespace halvorn::services::testing {
namespace {

TEST(Release, ManifestNamesVersionNotesAndThePackageUrl) {
  RunningServices svc([](ServeOptions& o) { o.release_notes = "Faster scans."; });
  auto r = svc.client()->Get(kManifestPath);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  const Json m = body_json(r);
  EXPECT_EQ(m["version"], "0.1.1");
  EXPECT_EQ(m["notes"], "Faster scans.");
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["url"], svc.base_url() + kPackagePath);

  // With a public address set, the package URL is built on it, while the test still connects to
  // the local port.
  RunningServices behind_proxy([](ServeOptions& o) {
    o.public_url = "https://updates.halvorn.example";
    o.release_version = "0.2.0";
  });
  const Json p = body_json(behind_proxy.client()->Get(kManifestPath));
  EXPECT_EQ(p["version"], "0.2.0");
  EXPECT_TRUE(p["notes"].is_string());
  EXPECT_EQ(p["platforms"]["linux-x86_64"]["url"],
            std::string("https://updates.halvorn.example") + kPackagePath);
}

TEST(Release, PackageIsServedByteForByteOrAClear404) {
  TempDir dir;
  const auto deb = dir.path() / "halvorn-antivirus_0.1.1_amd64.deb";
  // 300 KiB and 17 bytes, 307217 in all, so the length is no multiple of a round block size. The
  // fixed seed gives the same bytes on each run.
  std::string bytes(300 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  std::ofstream(deb, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  RunningServices svc([&](ServeOptions& o) { o.package_file = deb; });
  auto r = svc.client()->Get(kPackagePath);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of 300 KiB of binary.
  EXPECT_TRUE(r->body == bytes) << "served " << r->body.size() << " bytes of " << bytes.size();

  // The file goes away while the server runs, and the next request must notice.
  std::filesystem::remove(deb);
  auto gone = svc.client()->Get(kPackagePath);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(body_json(gone)["response_code"], 404);

  RunningServices none;
  auto unset = none.client()->Get(kPackagePath);
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->status, 404);
  EXPECT_NE(body_json(unset)["response_message"].get<std::string>().find("--package"),
            std::string::npos);
}

}  // namespace
}  // namespace halvorn::services::testing
