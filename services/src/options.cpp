/*
 * Turns the command line into one typed command: help, import, sign or serve. The words are first
 * parsed into a RawOptions that holds plain text, then the function for the chosen verb checks
 * each value and fills the options struct the caller receives. The first bad value ends the work
 * with an error that says what was wanted. Order matters for serve: the database address and the
 * defaults are put in place before the checks that read or replace them. The same code supplies
 * the usage text and finds the default data folder.
 */
#include "options.h"

#include "rate_limit.h"

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <tuple>

#include <halvorn/build_settings.h>

namespace halvorn::services {

namespace {

// The whole text must be a number within min and max, both included. std::from_chars takes no
// leading space or plus sign and reports overflow as an error instead of wrapping. For "8765x" it
// stops at the x, so p is not end and the value is refused; empty text fails as well.
Result<int> parse_int(const std::string& flag, const std::string& text, int min, int max) {
  int value = 0;
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || value < min || value > max) {
    return make_error(flag + " wants a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not \"" + text + "\"");
  }
  return value;
}

bool valid_origin(const std::string& origin) {
  // scheme "://" host[:port], nothing after: browsers send origins in exactly this form.
  const auto sep = origin.find("://");
  // A position of zero would mean an empty scheme, as in "://app".
  if (sep == std::string::npos || sep == 0) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = origin[i];
    // Lowercase letters may stand anywhere in the scheme, while digits, plus, minus and dot may
    // not come first. An uppercase scheme is refused, not converted.
    const bool ok = (c >= 'a' && c <= 'z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  const auto rest = origin.substr(sep + 3);
  return !rest.empty() && rest.find_first_of("/?#* \t") == std::string::npos;
}

// The parser's own wording for a syntax error, said the way the rest of our messages are.
std::string parse_error_text(const CLI::ParseError& e, const std::string& verb) {
  std::string what = e.what();
  // Keeps what stands before the first colon, which is the option's name: a message beginning
  // "--port:" becomes "--port needs a value". Without a colon the whole message is kept.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    return what.substr(0, what.find(':')) + " needs a value";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) || dynamic_cast<const CLI::ExcludesError*>(&e)) {
    const auto colon = what.find(": ");
    // The missing colon has to be handled apart, because adding 2 to npos would wrap round to 1
    // and cut off the first character.
    const std::string rest = colon == std::string::npos ? what : what.substr(colon + 2);
    return (verb == "import" ? "unknown option for import: " : "unknown option: ") + rest;
  }
  return what;
}

// Values are taken as text and checked below, so every refusal names the option and the value.
struct RawOptions {
  // An optional tells an option that was not given, which leaves the default alone, from one given
  // with empty text, which several checks refuse.
  std::optional<std::string> data_dir, database_url;
  // serve
  std::optional<std::string> workers, signin_limit, failure_limit, registration_limit;
  // Still accepted by the parser, as is signing_key below, so that read_serve_limits and
  // read_serve_places can answer with what to use instead of a bare unknown option.
  bool trust_proxy_header = false;
  std::optional<std::string> host, port, package, release_version, release_notes, public_url,
      subscription_days, session_days, signing_key, https_port, tls_cert, tls_key, list_key;
  std::vector<std::string> origins, read_database_urls, trusted_proxies;
  // import
  std::optional<std::string> format, url, name, timeout;
  std::vector<std::string> files;
  // sign
  std::optional<std::string> key;
  std::vector<std::string> packages;
};

// Serve and import both bind these names to the same two fields. That is sound because exactly one
// verb is accepted in a run. Sign does not get them, as it uses no database.
void add_common(CLI::App& cmd, RawOptions& raw) {
  cmd.add_option("--data-dir", raw.data_dir);
  cmd.add_option("--database-url", raw.database_url);
}

// An address that was not given passes. A refusal quotes at most the first 16 characters, enough
// to show the wrong scheme without printing the whole address; substr copes with shorter text.
Status check_database_url(const std::optional<std::string>& url) {
  if (url && !is_postgres_url(*url)) {
    return make_error("--database-url wants a postgresql:// address, not one starting \"" +
                      url->substr(0, 16) + "\"");
  }
  return {};
}

}  // namespace

// Returns a copy, since the pointer from getenv may stop being valid when the environment changes.
// A variable that is set but empty comes back as an empty string, not as nullopt, so callers test
// for both.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Tries XDG_DATA_HOME, then HOME, then the home folder in the password database. A relative
// XDG_DATA_HOME is passed over, not refused. With only HOME=/home/u the answer is
// /home/u/.local/share/halvorn-services. Nothing is created here, and the environment is read
// through env, so a caller can supply its own values.
Result<std::filesystem::path> default_data_dir(EnvLookup env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return std::filesystem::path(*xdg) / "halvorn-services";
  }
  std::string home;
  if (auto h = env("HOME"); h && !h->empty()) {
    home = *h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return make_error("cannot tell where to keep the data: HOME is not set; pass --data-dir");
  }
  return std::filesystem::path(home) / ".local" / "share" / "halvorn-services";
}

// Compares the text only and looks up no name. Searching backwards from position 0 can match only
// at the start, so it works as a prefix test for 127. addresses.
bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Defaults and limits are written out here as plain text and do not follow the code, so a change
// to a range, a default or an option has to be made here too. The text goes to standard output for
// help and to stderr after a command line error.
std::string usage_text() {
  return R"(Usage:
  halvorn-services [serve] [options]
  halvorn-services import [--data-dir DIR | --database-url URL] [--format F] [--name NAME]
                         [--url URL [--timeout SECONDS]] [FILE...]
  halvorn-services sign --key FILE PACKAGE...

Local reference services for Halvorn Antivirus: the hash check, the account service and the
release host, in one program. Data lives in SQLite under DIR (default: $XDG_DATA_HOME or
~/.local/share, in the folder halvorn-services); delete that folder to start afresh. With
--database-url the data lives in PostgreSQL instead, and several copies may share it.

serve options:
  --host ADDR             address to listen on (default 127.0.0.1)
  --port N                port (default 8765; 0 picks a free one and prints it)
  --data-dir DIR          where the SQLite database lives
  --database-url URL      a PostgreSQL database (postgresql://user@host:port/name) instead
  --read-database-url URL a streaming replica of that database: the hash check reads from the
                          replicas (skipping one that fails or falls behind) and everything
                          else goes to --database-url; repeat for more
  --allow-origin ORIGIN   a page origin admitted by CORS; repeat for more
                          (default: halvorn://app; giving one replaces the default)
  --package FILE          the Debian package served at /antivirus/halvorn-antivirus.deb
                          (its signature, FILE.minisig, is served beside it and named in
                          latest.json when it exists; the host holds no secret key)
  --release-version V     the version in /antivirus/latest.json (default: this build's)
  --release-notes TEXT    the notes in /antivirus/latest.json
  --public-url URL        base of the package URL in latest.json (default: this host's
                          https://HOST:HTTPS-PORT when it listens for HTTPS, else http://HOST:PORT)
  --https-port N          also serve the release host (manifest, package, signature) over HTTPS
                          on this port (0 picks a free one and prints it); needs --tls-cert
                          and --tls-key (PEM files)
  --list-key FILE         publish the known-bad list (/api/av/v1/known-bad/snapshot and
                          /delta), signed with this key: a minisign secret key made without a
                          password, readable by its owner only, and not the release key
  --subscription-days N   length of a new account's subscription (default 365)
  --session-days N        how long a sign-in stays valid (default 30)
  --workers N             requests answered at once (default 64); more wait in a bounded
                          queue, and past that get 503 with Retry-After
  --signin-per-minute N   sign-in attempts per client address a minute (default 30; 0: no limit)
  --failures-per-account N  failed sign-ins to one account from one address before each
                          further one waits twice as long as the last, up to 15 minutes
                          (default 5; 0: no limit)
  --registrations-per-hour N  registrations per client address an hour (default 20; 0: no limit)
  --trusted-proxy ADDR    take the client's address from X-Real-IP on requests from this
                          address (the reverse proxy's; for the per-address limits); repeat
                          for more

import: loads hash lists into the hash check. Formats (--format, default auto):
  csv         our own sha256,name,family,category,severity (a header line is optional), or a
              feed's CSV export: the SHA-256 column found by its header (which may be written
              as a comment), the name from a signature/name column, else a family column,
              else --name
  hashsig     lines sha256:size:name (size may be *)
  sha256list  one SHA-256 digest a line; every line is named --name
  Blank lines and lines starting with # are skipped; refused lines are counted, and the first
  100 are reported with their number and the reason. A list with a line longer than 64 KiB is
  refused whole. --url fetches a feed over HTTPS, asking only for a newer copy than the last one
  imported from that address, and gives up when the whole download has taken --timeout seconds
  (default 600). Importing again changes nothing that is the same: the summary counts rows
  added, changed and unchanged.

sign: signs each PACKAGE where it is built, writing PACKAGE.minisig beside it (minisign's format,
  checked by the app's update command). --key is an unencrypted minisign secret key (minisign
  -G -W) readable by its owner only; any other is refused.
)";
}

namespace {

// Declares every verb's options; `help` is set by -h or --help of any of them.
void declare_options(CLI::App& app, RawOptions& raw, bool& help) {
  // Called without a name, this removes the parser's built-in help flag, which would throw to
  // report a help request. Each verb gets its own -h below, and all of them set the same bool.
  app.set_help_flag();
  // At least one and at most one verb; parse_command_line puts serve in front when none was typed,
  // so this holds for a bare command too.
  app.require_subcommand(1, 1);
  CLI::App* serve_cmd = app.add_subcommand("serve");
  CLI::App* import_cmd = app.add_subcommand("import");
  CLI::App* sign_cmd = app.add_subcommand("sign");
  for (CLI::App* cmd : {serve_cmd, import_cmd, sign_cmd}) {
    cmd->set_help_flag();
    cmd->add_flag("-h,--help", help);
  }
  for (CLI::App* cmd : {serve_cmd, import_cmd}) add_common(*cmd, raw);
  sign_cmd->add_option("--key", raw.key);
  // A name without dashes declares a positional argument, so each word that belongs to no option
  // is taken as a package. The files of import work the same way.
  sign_cmd->add_option("packages", raw.packages);
  serve_cmd->add_option("--host", raw.host);
  serve_cmd->add_option("--port", raw.port);
  // An option bound to a vector would otherwise go on taking the words after its first value. With
  // this, each use takes one value, and the option is repeated to give more.
  serve_cmd->add_option("--allow-origin", raw.origins)->allow_extra_args(false);
  serve_cmd->add_option("--read-database-url", raw.read_database_urls)->allow_extra_args(false);
  serve_cmd->add_option("--package", raw.package);
  serve_cmd->add_option("--release-version", raw.release_version);
  serve_cmd->add_option("--release-notes", raw.release_notes);
  serve_cmd->add_option("--public-url", raw.public_url);
  serve_cmd->add_option("--signing-key", raw.signing_key);
  serve_cmd->add_option("--https-port", raw.https_port);
  serve_cmd->add_option("--tls-cert", raw.tls_cert);
  serve_cmd->add_option("--tls-key", raw.tls_key);
  serve_cmd->add_option("--list-key", raw.list_key);
  serve_cmd->add_option("--subscription-days", raw.subscription_days);
  serve_cmd->add_option("--session-days", raw.session_days);
  serve_cmd->add_option("--workers", raw.workers);
  serve_cmd->add_flag("--trust-proxy-header", raw.trust_proxy_header);
  serve_cmd->add_option("--trusted-proxy", raw.trusted_proxies)->allow_extra_args(false);
  serve_cmd->add_option("--signin-per-minute", raw.signin_limit);
  serve_cmd->add_option("--failures-per-account", raw.failure_limit);
  serve_cmd->add_option("--registrations-per-hour", raw.registration_limit);
  import_cmd->add_option("--format", raw.format);
  import_cmd->add_option("--url", raw.url);
  import_cmd->add_option("--timeout", raw.timeout);
  import_cmd->add_option("--name", raw.name);
  import_cmd->add_option("files", raw.files);
}

// Checks only that a key and at least one package were named. Whether the files exist and the key
// is usable comes out later, when run_sign loads and signs them.
Result<Command> sign_command(const RawOptions& raw) {
  SignOptions sign;
  if (!raw.key || raw.key->empty())
    return make_error("sign needs --key FILE (a minisign secret key)");
  if (raw.packages.empty()) return make_error("sign needs at least one package file");
  // Made absolute against the current folder and tidied by text alone, so symbolic links are not
  // followed and the file need not exist yet.
  sign.key_file = std::filesystem::absolute(*raw.key).lexically_normal();
  for (const auto& p : raw.packages) sign.packages.emplace_back(p);
  return Command{std::move(sign)};
}

// The caller has already worked out data_dir and checked the database address. Both are passed on,
// and an empty database_url means that the SQLite database in data_dir is used.
Result<Command> import_command(const RawOptions& raw, const std::filesystem::path& data_dir) {
  ImportOptions import;
  if (raw.format) {
    auto f = parse_list_format(*raw.format);
    if (!f) {
      return make_error("--format wants auto, csv, hashsig or sha256list, not \"" + *raw.format +
                        "\"");
    }
    import.format = *f;
  }
  for (const auto& f : raw.files) import.files.emplace_back(f);
  import.url = raw.url.value_or("");
  // From one second to 86,400, which is one day. When the option is absent, the default in
  // ImportOptions stands.
  if (raw.timeout) {
    auto t = parse_int("--timeout", *raw.timeout, 1, 86'400);
    if (!t) return Error{t.error()};
    import.timeout_seconds = *t;
  }
  import.name = raw.name.value_or("");
  // Files and an address may be given together, and run_import then takes the files first. Only a
  // command with neither is refused.
  if (import.files.empty() && import.url.empty())
    return make_error("import needs at least one file or --url");
  import.data_dir = data_dir;
  import.database_url = raw.database_url.value_or("");
  return Command{std::move(import)};
}

// Where the services listen, whom they answer and what they serve.
Status read_serve_places(const RawOptions& raw, ServeOptions& serve) {
  // This relies on serve.database_url having been filled in by parse_command_line. A replica
  // without a main database is refused, because everything except the hash check's reads needs the
  // main one.
  for (const auto& url : raw.read_database_urls) {
    if (!is_postgres_url(url)) {
      return make_error("--read-database-url wants a postgresql:// address, not one starting \"" +
                        url.substr(0, 16) + "\"");
    }
    if (serve.database_url.empty())
      return make_error(
          "--read-database-url names a replica of the --database-url, which is missing");
    serve.read_database_urls.push_back(url);
  }
  if (raw.host) {
    if (raw.host->empty()) return make_error("--host needs an address");
    serve.host = *raw.host;
  }
  if (raw.port) {
    // Zero is allowed and asks for any free port; the one chosen is printed once the server is
    // bound.
    auto p = parse_int("--port", *raw.port, 0, 65535);
    if (!p) return Error{p.error()};
    serve.port = *p;
  }
  if (!raw.origins.empty()) {
    serve.allowed_origins.clear();
    for (const auto& o : raw.origins) {
      if (!valid_origin(o)) {
        return make_error(
            "--allow-origin wants an origin such as halvorn://app or http://127.0.0.1:5173 (no "
            "path, no "
            "wildcard), not \"" +
            o + "\"");
      }
      serve.allowed_origins.push_back(o);
    }
  }
  if (raw.package) {
    if (raw.package->empty()) return make_error("--package needs a file");
    serve.package_file = std::filesystem::absolute(*raw.package).lexically_normal();
  }
  if (raw.release_version) serve.release_version = *raw.release_version;
  if (raw.release_notes) serve.release_notes = *raw.release_notes;
  if (raw.public_url) {
    std::string url = *raw.public_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
      return make_error("--public-url wants an http:// or https:// address, not \"" +
                        *raw.public_url + "\"");
    }
    serve.public_url = url;
  }
  if (raw.signing_key) {
    // The host that serves packages must not hold the key that vouches for them.
    return make_error(
        "--signing-key is not taken by the release host: sign the package where it is built "
        "(halvorn-services sign --key FILE PACKAGE) and serve it with its .minisig beside it");
  }
  if (raw.list_key) {
    if (raw.list_key->empty()) return make_error("--list-key needs a file");
    serve.list_key_file = std::filesystem::absolute(*raw.list_key).lexically_normal();
  }
  if (raw.https_port) {
    auto p = parse_int("--https-port", *raw.https_port, 0, 65535);
    if (!p) return Error{p.error()};
    // An HTTPS port is of no use without both files, so one that is missing or empty is refused
    // here, before anything listens.
    if (!raw.tls_cert || !raw.tls_key || raw.tls_cert->empty() || raw.tls_key->empty())
      return make_error("--https-port needs --tls-cert FILE and --tls-key FILE");
    serve.https_port = *p;
    serve.tls_cert_file = std::filesystem::absolute(*raw.tls_cert).lexically_normal();
    serve.tls_key_file = std::filesystem::absolute(*raw.tls_key).lexically_normal();
  } else if (raw.tls_cert || raw.tls_key) {
    // A certificate or key without the port would otherwise be ignored in silence, leaving the
    // operator to believe that HTTPS is on.
    return make_error("--tls-cert and --tls-key go with --https-port");
  }
  return {};
}

// Sessions, workers, proxies and rate limits.
Status read_serve_limits(const RawOptions& raw, ServeOptions& serve) {
  if (raw.subscription_days) {
    // Zero days is accepted here, unlike for sessions, which must last at least one day.
    auto d = parse_int("--subscription-days", *raw.subscription_days, 0, 36500);
    if (!d) return Error{d.error()};
    serve.subscription_days = *d;
  }
  if (raw.session_days) {
    auto d = parse_int("--session-days", *raw.session_days, 1, 3650);
    if (!d) return Error{d.error()};
    serve.session_days = *d;
  }
  if (raw.workers) {
    // At least one worker is required, since with none no request would ever be answered.
    auto w = parse_int("--workers", *raw.workers, 1, 1024);
    if (!w) return Error{w.error()};
    serve.workers = *w;
  }
  if (raw.trust_proxy_header) {
    // It trusted the header from any program on the proxy's machine.
    return make_error(
        "--trust-proxy-header is replaced by --trusted-proxy ADDR: name the address the reverse "
        "proxy connects from (the header is taken from that address only)");
  }
  for (const auto& proxy : raw.trusted_proxies) {
    // The key made from the address is what gets stored, not the text as typed. An empty key, or
    // one with a slash in it, does not name a single address and is refused.
    const std::string key = address_key(proxy);
    if (key.empty() || key.find('/') != std::string::npos) {
      return make_error("--trusted-proxy wants the proxy's IPv4 or IPv6 address, not \"" + proxy +
                        "\"");
    }
    serve.trusted_proxies.push_back(key);
  }
  // Each row ties an option's name to its raw text and to the field it sets. The tuples hold
  // pointers, so copying them in the loop still writes into serve. A further limit needs only
  // another row.
  for (auto [flag, text, target] :
       {std::tuple{"--signin-per-minute", &raw.signin_limit, &serve.signin_per_address},
        std::tuple{"--failures-per-account", &raw.failure_limit, &serve.failures_per_account},
        std::tuple{"--registrations-per-hour", &raw.registration_limit,
                   &serve.registrations_per_address}}) {
    // One star reaches the optional behind the pointer, two reach its text. An option that was not
    // given leaves its default, whereas an explicit 0 is stored and means no limit.
    if (!*text) continue;
    auto n = parse_int(flag, **text, 0, 1'000'000);
    if (!n) return Error{n.error()};
    *target = *n;
  }
  return {};
}

}  // namespace

// Takes the words after the program name. A first word that is no known verb is left for serve to
// judge, so "--port 0" works alone, while a mistyped verb is reported as an unknown option.
Result<Command> parse_command_line(const std::vector<std::string>& args, EnvLookup env) {
  std::vector<std::string> words = args;
  // `serve` is the verb when none is given.
  if (words.empty() || (words[0] != "serve" && words[0] != "import" && words[0] != "sign"))
    words.insert(words.begin(), "serve");
  const std::string verb = words[0];

  RawOptions raw;
  CLI::App app("halvorn-services");
  bool help = false;
  declare_options(app, raw, help);
  // The parser takes its words from the back of the vector, so they are handed over in reverse:
  // serve, --port, 0 becomes 0, --port, serve. In the typed order, the verb would be read last.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // If the help flag was already set when the parser gave up, the user gets the help text and
    // not the complaint about the rest of the line.
    if (help) return Command{ShowHelp{}};
    return make_error(parse_error_text(e, verb));
  }
  if (help) return Command{ShowHelp{}};
  // Sign leaves before the data folder is looked for, so it also works on a build machine where
  // HOME is not set.
  if (verb == "sign") return sign_command(raw);

  std::optional<std::filesystem::path> data_dir;
  if (raw.data_dir) {
    if (raw.data_dir->empty()) return make_error("--data-dir needs a folder");
    data_dir = std::filesystem::absolute(*raw.data_dir).lexically_normal();
  }
  if (auto s = check_database_url(raw.database_url); !s) return Error{s.error()};
  // The default is looked up only when no folder was given, so --data-dir avoids the error for a
  // missing home folder.
  if (!data_dir) {
    auto d = default_data_dir(env);
    if (!d) return Error{d.error()};
    data_dir = *d;
  }
  if (verb == "import") return import_command(raw, *data_dir);

  ServeOptions serve;
  // This build's version is set first as the default; --release-version replaces it in
  // read_serve_places.
  serve.release_version = build_settings::kVersion;
  serve.data_dir = *data_dir;
  serve.database_url = raw.database_url.value_or("");
  if (auto s = read_serve_places(raw, serve); !s) return Error{s.error()};
  if (auto s = read_serve_limits(raw, serve); !s) return Error{s.error()};
  return Command{std::move(serve)};
}

}  // namespace halvorn::services
