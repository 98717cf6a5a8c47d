// The release host's signed package and its HTTPS listener, checked with the stock tools the
// update command uses (minisign, and a client that trusts only the host's own certificate).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sodium.h>

#include "fixture.h"
#include "package_signing.h"

namespace halvorn::services::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMinisign = "/usr/bin/minisign";
constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

ProcessResult run_tool(const char* program, const std::vector<std::string>& args) {
  ChildProcess child(args, {}, program);
  return child.wait();
}

// A key pair made by minisign itself, without a password; the secret half is owner-only.
struct KeyPair {
  fs::path secret, pub;
};
KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".key"), dir / (name + ".pub")};
  const auto r = run_tool(kMinisign, {"-G", "-W", "-s", k.secret.string(), "-p", k.pub.string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  fs::permissions(k.secret, fs::perms::owner_read | fs::perms::owner_write);
  return k;
}

// minisign -V's verdict on a package and a signature text.
bool minisign_accepts(const KeyPair& key, const fs::path& package, const std::string& signature) {
  const fs::path sig = package.string() + ".checked.minisig";
  write_text(sig, signature);
  const auto r = run_tool(
      kMinisign, {"-Vq", "-p", key.pub.string(), "-m", package.string(), "-x", sig.string()});
  return r.exit_code == 0;
}

fs::path write_package(const fs::path& dir, const std::string& bytes) {
  const auto deb = dir / "halvorn-antivirus_0.1.1_amd64.deb";
  write_text(deb, bytes);
  return deb;
}

class ReleaseSigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kMinisign) || !fs::exists(kOpenssl))
      GTEST_SKIP() << "minisign and openssl are needed";
  }
  TempDir dir;
};

// Signs the package as the build does: `halvorn-services sign` writes PACKAGE.minisig beside it.
void sign_package(const KeyPair& key, const fs::path& package) {
  const auto r = run_program({"sign", "--key", key.secret.string(), package.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(package.string() + ".minisig"), std::string::npos) << r.out;
}

// The package is signed once, where it is built; the release host serves that signature and
// holds no key, so a package changed on the host afterwards no longer passes minisign.
TEST_F(ReleaseSigning, TheHostServesTheSignatureMadeWhereThePackageWasBuilt) {
  const auto key = make_key_pair(dir.path(), "release");
  const auto stranger = make_key_pair(dir.path(), "stranger");
  const auto deb = write_package(dir.path(), std::string(200 * 1024 + 3, 'x') + "end");
  sign_package(key, deb);
  RunningServices svc([&](ServeOptions& o) { o.package_file = deb; });
  const Json m = body_json(svc.client()->Get(kManifestPath));
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["signature_url"], svc.base_url() + kSignaturePath);

  auto sig = svc.client()->Get(kSignaturePath);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->status, 200);
  EXPECT_EQ(sig->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(sig->body, read_text(deb.string() + ".minisig"));
  EXPECT_TRUE(minisign_accepts(key, deb, sig->body)) << sig->body;
  EXPECT_FALSE(minisign_accepts(stranger, deb, sig->body));

  // Whoever replaces the package on the host gets no signature for it.
  write_text(deb, "a package swapped on the host");
  auto again = svc.client()->Get(kSignaturePath);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, sig->body);
  EXPECT_FALSE(minisign_accepts(key, deb, again->body));
}

TEST_F(ReleaseSigning, WithoutASignatureFileNothingClaimsOne) {
  const auto deb = write_package(dir.path(), "package");
  RunningServices svc([&](ServeOptions& o) { o.package_file = deb; });
  const Json m = body_json(svc.client()->Get(kManifestPath));
  EXPECT_FALSE(m["platforms"]["linux-x86_64"].contains("signature_url"));
  auto sig = svc.client()->Get(kSignaturePath);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->status, 404);
  EXPECT_NE(body_json(sig)["response_message"].get<std::string>().find("halvorn-services sign"),
            std::string::npos);
  const auto lines = svc.log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(".minisig does not exist") != std::string::npos;
  }));
}

TEST_F(ReleaseSigning, UnusableKeysAreRefusedWithTheReason) {
  const auto key = make_key_pair(dir.path(), "good");
  const std::string text = read_text(key.secret);
  const auto comment_end = text.find('\n');
  std::string encoded = text.substr(comment_end + 1);
  encoded = encoded.substr(0, encoded.find('\n'));
  std::vector<unsigned char> raw(256);
  std::size_t size = 0;
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), encoded.data(), encoded.size(), nullptr,
                              &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  raw.resize(size);
  const auto key_file = [&](const std::string& name, std::vector<unsigned char> bytes) {
    std::string b64(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    const auto p = dir.path() / name;
    write_text(p, text.substr(0, comment_end + 1) + b64.c_str() + "\n");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  };
  auto with_password = raw;
  with_password[2] = 'S';
  with_password[3] = 'c';
  auto damaged = raw;
  damaged[70] ^= 1;  // inside the secret key
  const auto readable = dir.path() / "readable.key";
  fs::copy_file(key.secret, readable);
  fs::permissions(readable, fs::perms::owner_read | fs::perms::group_read);
  const auto garbage = dir.path() / "garbage.key";
  write_text(garbage, "untrusted comment: x\nnot base64 at all\n");
  fs::permissions(garbage, fs::perms::owner_read);

  const struct {
    fs::path file;
    std::string reason;
  } cases[] = {
      {readable, "can be read by other users"},
      {key_file("password.key", with_password), "protected by a password"},
      {key_file("damaged.key", damaged), "is damaged"},
      {garbage, "is not a minisign secret key"},
      {key.pub, "is not a minisign secret key"},
      {dir.path() / "missing.key", "cannot be read"},
      {dir.path(), "is not a regular file"},
  };
  fs::permissions(key.pub, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& c : cases) {
    auto loaded = SigningKey::load(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
  }
  ASSERT_TRUE(SigningKey::load(key.secret));

  // The signing step refuses such a key and writes nothing.
  const auto deb = write_package(dir.path(), "package");
  const auto r = run_program({"sign", "--key", readable.string(), deb.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("can be read by other users"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(deb.string() + ".minisig"));
}

TEST_F(ReleaseSigning, HttpsListenerServesTheReleaseWithHttpsAddresses) {
  const auto cert = dir.path() / "tls.crt";
  const auto tls_key = dir.path() / "tls.key";
  const auto made = run_tool(
      kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                 "-keyout", tls_key.string(), "-out", cert.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto key = make_key_pair(dir.path(), "release");
  const auto deb = write_package(dir.path(), "signed over https");
  sign_package(key, deb);
  RunningServices svc([&](ServeOptions& o) {
    o.package_file = deb;
    o.https_port = 0;
    o.tls_cert_file = cert;
    o.tls_key_file = tls_key;
  });
  const auto port = svc.services().https_port();
  ASSERT_TRUE(port);
  const std::string base = "https://127.0.0.1:" + std::to_string(*port);

  httplib::SSLClient client("127.0.0.1", *port);
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  // The app's page reads the manifest from here: an admitted origin gets the CORS answer.
  auto manifest = client.Get(kManifestPath, {{"Origin", kAppOrigin}});
  ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
  EXPECT_EQ(manifest->get_header_value("Access-Control-Allow-Origin"), kAppOrigin);
  auto stranger = client.Get(kManifestPath, {{"Origin", "https://elsewhere.example"}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
  const Json m = body_json(manifest);
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["url"], base + kPackagePath);
  EXPECT_EQ(m["platforms"]["linux-x86_64"]["signature_url"], base + kSignaturePath);
  auto package = client.Get(kPackagePath);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "signed over https");
  auto sig = client.Get(kSignaturePath);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(minisign_accepts(key, deb, sig->body));

  // The HTTPS port serves the release host only; the plain port keeps its own manifest too.
  auto other = client.Post(kHealthPath);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(body_json(svc.client()->Get(kManifestPath))["platforms"]["linux-x86_64"]["url"],
            base + kPackagePath);
}

// The HTTPS port is served by the same connection server as the main port, under its limits:
// clients that stall in the TLS handshake hold no worker and are cut off at the request
// deadline, and a body no handler reads is refused unread.
TEST_F(ReleaseSigning, TheHttpsPortKeepsTheMainPortsLimits) {
  const auto cert = dir.path() / "tls.crt";
  const auto tls_key = dir.path() / "tls.key";
  const auto made = run_tool(
      kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                 "-keyout", tls_key.string(), "-out", cert.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunningServices svc([&](ServeOptions& o) {
    o.workers = 2;
    o.request_deadline_ms = 1500;
    o.linger_ms = 100;  // the refused body's sender is cut off soon after its 413
    o.https_port = 0;
    o.tls_cert_file = cert;
    o.tls_key_file = tls_key;
  });
  const int port = *svc.services().https_port();

  // A handshake record that announces 16 KiB and then arrives a byte at a time.
  std::atomic<bool> done{false};
  std::atomic<int> cut_off{0};
  std::vector<std::thread> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.emplace_back([&] {
      RawClient c(port);
      if (!c.send_all(std::string("\x16\x03\x01\x40\x00", 5))) return;
      while (!done) {
        if (c.readable(200)) {
          if (c.read_to_end(nullptr, 1000).empty()) ++cut_off;  // closed by the server
          return;
        }
        if (!c.send_all("\x01", 1000)) return;
      }
    });
  }
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60);
  auto manifest = client.Get(kManifestPath);
  ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
  EXPECT_EQ(manifest->status, 200);

  // Chunks of 64 KiB, for as long as the server takes them.
  std::size_t sent = 0;
  const std::string chunk(64 * 1024, 'b');
  auto refused = client.Post(
      kManifestPath,
      [&](std::size_t, httplib::DataSink& sink) {
        if (sent >= (std::size_t{256} << 20) || !sink.write(chunk.data(), chunk.size())) {
          sink.done();
          return false;
        }
        sent += chunk.size();
        return true;
      },
      "application/json");
  EXPECT_LT(sent, std::size_t{64} << 20) << "the server kept reading an oversized body";
  if (refused) {
    EXPECT_EQ(refused->status, 405);  // the manifest takes GET only
  }

  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cut_off < 20 && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  for (auto& t : stalled) t.join();
  EXPECT_EQ(cut_off.load(), 20) << "stalled handshakes were not cut off";
}

TEST(ReleaseOptions, HttpsNeedsACertificateAndAKey) {
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--https-port", "8766", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, ""},
      {{"--https-port", "8766"}, "--https-port needs --tls-cert FILE and --tls-key FILE"},
      {{"--https-port", "8766", "--tls-cert", "c.pem"}, "--https-port needs --tls-cert"},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, "go with --https-port"},
      {{"--https-port", "70000", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, "--https-port"},
      // The host that serves packages holds no key to sign them.
      {{"--signing-key", "k.key"}, "not taken by the release host"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve", "--data-dir", "/nonexistent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parse_command_line(args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      const auto& o = std::get<ServeOptions>(*parsed);
      EXPECT_EQ(o.https_port, 8766);
      EXPECT_TRUE(o.tls_cert_file.is_absolute());
    } else {
      ASSERT_FALSE(parsed) << c.args[0];
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace halvorn::services::testing
