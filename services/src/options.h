#pragma once
// The program's command line: `serve` (the default) and `import`.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <halvorn/result.h>

#include "hash_import.h"

namespace halvorn::services {

inline constexpr int kDefaultPort = 8765;
// The desktop shell serves its page from this origin; it is the only one the account service
// and the release host answer by default.
inline constexpr const char* kAppOrigin = "halvorn://app";

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  std::filesystem::path data_dir;
  std::string database_url;  // postgresql://…; empty: SQLite in data_dir
  // Streaming replicas of database_url for the hash check's reads.
  std::vector<std::string> read_database_urls;
  std::vector<std::string> allowed_origins{kAppOrigin};
  std::optional<std::filesystem::path> package_file;
  std::string release_version;
  std::string release_notes;
  std::string public_url;  // empty: the release host's own address
  // An HTTPS port for the release host (0: any free one) with its certificate and key.
  std::optional<int> https_port;
  std::filesystem::path tls_cert_file;
  std::filesystem::path tls_key_file;
  // The key the known-bad list is signed with (minisign, unencrypted, owner-only); without one
  // the services publish no list.
  std::optional<std::filesystem::path> list_key_file;
  int subscription_days = 365;
  int session_days = 30;
  // Load limits: request workers, requests waiting for one, open connections, the time a
  // request's headers and body may take to arrive and a reply to be written, and parallel
  // password hashes (each takes 64 MiB for a moment).
  int workers = 64;
  int queue = 512;
  int max_connections = 4096;
  int request_deadline_ms = 10'000;
  int reply_deadline_ms = 60'000;
  int linger_ms = 2'000;  // a closed connection waits this long for its client to close
  int hashing_slots = 2;
  // Abuse limits (attempts per window, window in seconds; a limit of 0 turns one off). Failed
  // sign-ins count per account and client address: past the limit each waits twice as long as
  // the last, at most the window, and the count is forgotten a window after the last failure.
  int signin_per_address = 30, signin_address_window = 60;
  int failures_per_account = 5, failures_account_window = 900;
  int registrations_per_address = 20, registrations_address_window = 3600;
  // Behind a reverse proxy, the client's address comes from X-Real-IP on requests whose peer is
  // one of these addresses.
  std::vector<std::string> trusted_proxies;
};

struct ImportOptions {
  std::filesystem::path data_dir;
  std::string database_url;
  ListFormat format = ListFormat::Auto;
  std::vector<std::filesystem::path> files;
  std::string url;            // a feed to fetch (conditional request) instead of, or besides, files
  int timeout_seconds = 600;  // the longest the whole download of `url` may take
  std::string name;           // the detection name for lines that carry none
};

// Signs packages where they are built: each PACKAGE gets PACKAGE.minisig beside it.
struct SignOptions {
  std::filesystem::path key_file;  // minisign, unencrypted, owner-only
  std::vector<std::filesystem::path> packages;
};

struct ShowHelp {};

using Command = std::variant<ServeOptions, ImportOptions, SignOptions, ShowHelp>;

// `environment` looks up a variable (XDG_DATA_HOME, HOME); injectable for tests.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> process_env(const char* name);

Result<Command> parse_command_line(const std::vector<std::string>& args,
                                   EnvLookup env = process_env);

// XDG_DATA_HOME/halvorn-services when that is set to an absolute path, else
// HOME/.local/share/halvorn-services (HOME from the user database when unset).
Result<std::filesystem::path> default_data_dir(EnvLookup env = process_env);

std::string usage_text();

bool is_loopback_host(const std::string& host);

}  // namespace halvorn::services
