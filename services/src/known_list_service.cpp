/*
 * Serves the signed known-bad list on two GET paths, whole or as the changes since a client's
 * version. Each handler first passes ready, which answers a refused origin or a missing key, and
 * then asks at_version for a built list. That list is kept in current_ until another version is
 * needed; replies hold it by shared_ptr, so a replaced list lives until the last reply using it is
 * done.
 */
#include "known_list_service.h"

#include <charconv>
#include <vector>

namespace halvorn::services {

namespace {

// The reference services hold the whole list of what their hash check knows, so they can say
// so: an app that is told the list is complete may answer every lookup from it.
constexpr std::uint32_t kFlags = known_list::kComplete;

void send_list(httplib::Response& res, const std::string& bytes) {
  res.status = 200;
  res.set_content(bytes, "application/octet-stream");
}

}  // namespace

// The handlers capture this, so the service must outlive the server's use of them. key_ is read at
// each request without a lock, so it has to be set before requests arrive.
void KnownListService::attach(httplib::Server& server) {
  server.Get(kSnapshotPath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_snapshot(req, res);
  });
  server.Get(kDeltaPath, [this](const httplib::Request& req, httplib::Response& res) {
    handle_delta(req, res);
  });
}

known_list::SignFn KnownListService::signer() const {
  // The function holds a bare pointer to the key, so it must not outlive key_, and ready must have
  // found a key before it is called.
  return [key = key_.get()](std::string_view message) { return key->sign(message); };
}

bool KnownListService::ready(const httplib::Request& req, httplib::Response& res) {
  if (!context_.check_origin(req, res)) return false;
  if (!key_) {
    send_error(res, 404,
               "This service publishes no known-bad list (it was started without --list-key)");
    return false;
  }
  return true;
}

// mu_ guards only the current_ pointer and is held briefly, while build_mu_ is held through a
// whole build. Requests that the cached list satisfies therefore do not wait for a build.
std::shared_ptr<const known_list::Publisher> KnownListService::at_version(
    std::optional<std::uint32_t> version, httplib::Response& res) {
  auto fits = [&](const std::shared_ptr<const known_list::Publisher>& p) {
    return p && (!version || p->version() == *version);
  };
  // Without a requested version the database's present one is used, so a cached list from before
  // an import no longer fits.
  if (!version) {
    auto now = context_.store.db_version();
    if (!now) {
      context_.log("[SERVICES] known-bad list: " + now.error());
      send_error(res, 500, "The hash database cannot be read");
      return nullptr;
    }
    version = *now;
  }
  {
    std::lock_guard lock(mu_);
    if (fits(current_)) return current_;
  }
  // Requests that waited here look at current_ again, because the one before them may just have
  // built the list they need.
  std::lock_guard build(build_mu_);
  {
    std::lock_guard lock(mu_);
    if (fits(current_)) return current_;
  }
  std::vector<std::pair<known_list::Prefix, std::string>> items;
  auto read = context_.store.scan_known_bad([&](const Digest& d, const std::string& name) {
    items.emplace_back(known_list::prefix_of(d.data()), name);
  });
  if (!read) {
    context_.log("[SERVICES] known-bad list: " + read.error());
    send_error(res, 500, "The hash database cannot be read");
    return nullptr;
  }
  auto built =
      std::make_shared<const known_list::Publisher>(known_list::make_contents(items), *read);
  {
    std::lock_guard lock(mu_);
    // The list is stored before its version is checked. If version 7 was asked for and the scan
    // returned 8, this request is told to retry, but the list for 8 is already there for the next
    // one.
    current_ = built;
  }
  if (!fits(built)) {
    // An import moved the version between the two reads; the client asks again.
    send_busy(res, 1, "The known-bad list changed while it was read; ask again");
    return nullptr;
  }
  return built;
}

void KnownListService::handle_snapshot(const httplib::Request& req, httplib::Response& res) {
  if (!ready(req, res)) return;
  auto list = at_version(std::nullopt, res);
  if (!list) return;
  send_list(res, list->snapshot(context_.clock(), kFlags, signer()));
}

void KnownListService::handle_delta(const httplib::Request& req, httplib::Response& res) {
  if (!ready(req, res)) return;
  const std::string since_text = req.get_param_value("since");
  std::uint32_t since = 0;
  const auto* end = since_text.data() + since_text.size();
  // The number must fill the whole text: "12x" stops at the x, -1 is no unsigned number, and
  // 4294967296 is out of range for 32 bits. All of these answer 400.
  if (const auto [at, ec] = std::from_chars(since_text.data(), end, since);
      since_text.empty() || ec != std::errc() || at != end) {
    send_error(res, 400, "since must be the version of the list you hold (a whole number)");
    return;
  }
  std::vector<known_list::Prefix> changed;
  auto changes = context_.store.changed_since(
      since, [&](const Digest& d) { changed.push_back(known_list::prefix_of(d.data())); });
  if (!changes) {
    context_.log("[SERVICES] known-bad list: " + changes.error());
    send_error(res, 500, "The hash database cannot be read");
    return;
  }
  if (!changes->known) {
    // The body is built here because it adds the snapshot path and the present version to the two
    // fields send_error writes.
    Json body{{"response_code", 410},
              {"response_message", "No update from version " + std::to_string(since) +
                                       " can be made (it is too old or unknown here); fetch "
                                       "the whole list"},
              {"snapshot_path", kSnapshotPath},
              {"version", changes->version}};
    send_json(res, 410, body);
    return;
  }
  // The list is asked for at the version the changes were read at, so both describe the same state
  // of the database.
  auto list = at_version(changes->version, res);
  if (!list) return;
  send_list(res, list->delta(std::move(changed), since, context_.clock(), kFlags, signer()));
}

}  // namespace halvorn::services
