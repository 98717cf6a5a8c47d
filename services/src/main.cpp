// halvorn-services: the hash check, the account service and the release host that a development
// build of Halvorn Antivirus talks to, on loopback.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "accounts.h"
#include "feed_fetch.h"
#include "hash_import.h"
#include "options.h"
#include "package_signing.h"
#include "release_service.h"
#include "server.h"

namespace svc = halvorn::services;

namespace {

// Imports one list and prints what it did; false when nothing could be imported.
bool import_one(svc::Store& store, std::istream& in, const std::string& label,
                const std::string& source, const svc::ImportOptions& options) {
  // A steady clock is read here and again at the end, so the printed milliseconds stay right even
  // if the system time is set during a long import.
  const auto started = std::chrono::steady_clock::now();
  // The carriage return makes each count overwrite the last on one terminal line. It goes to
  // stderr, so redirected standard output holds only the refusals and the summary.
  auto progress = [&](std::size_t lines) {
    std::cerr << "\r" << label << ": " << lines << " lines read" << std::flush;
  };
  auto summary = svc::import_hash_list(store, in, options.format, source, options.name, progress);
  // From 100,000 lines on, counting taken, skipped and refused together, a newline ends the
  // progress line so that later output does not run into it.
  if (summary && summary->taken + summary->skipped + summary->refused_count >= 100'000)
    std::cerr << "\n";
  if (!summary) {
    std::cerr << "halvorn-services: " << label << ": " << summary.error()
              << " (nothing imported)\n";
    return false;
  }
  // The refused list may be shorter than refused_count, which counts every refusal. With 250
  // refused and 100 listed, the block after this loop reports 150 more.
  for (const auto& [line, reason] : summary->refused) {
    std::cout << label << ":" << line << ": refused: " << reason << "\n";
  }
  if (summary->refused_count > summary->refused.size()) {
    std::cout << label << ": " << summary->refused_count - summary->refused.size()
              << " more lines refused (the first " << summary->refused.size() << " are listed)\n";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::cout << label << ": " << summary->taken << " line" << (summary->taken == 1 ? "" : "s")
            << " taken, " << summary->refused_count << " refused, " << summary->skipped
            << " skipped (blank, comment or header); " << summary->counts.added << " added, "
            << summary->counts.changed << " changed, " << summary->counts.unchanged
            << " unchanged (" << ms << " ms)\n";
  return true;
}

// Gives the exit status: 0 when all went in, 1 when the store did not open or a file or feed
// failed. A file that fails does not stop the ones after it, so status is remembered and returned
// at the end.
int run_import(const svc::ImportOptions& options) {
  auto store = svc::open_store(svc::StoreLocation{options.database_url, options.data_dir, {}});
  if (!store) {
    std::cerr << "halvorn-services: " << store.error() << "\n";
    return 1;
  }
  int status = 0;
  for (const auto& file : options.files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "halvorn-services: cannot read " << file.string() << "\n";
      status = 1;
      continue;
    }
    // The double star unwraps the result and then the pointer inside it. Messages show the whole
    // path, but the source recorded with the import is the file name alone.
    if (!import_one(**store, in, file.string(), file.filename().string(), options)) status = 1;
  }
  if (!options.url.empty()) {
    // The state kept from the last import of this address is read before the download, because
    // fetch_feed takes it to ask only for a newer copy. If it cannot be read the command ends
    // here, without the closing count.
    auto previous = (*store)->feed_state(options.url);
    if (!previous) {
      std::cerr << "halvorn-services: " << previous.error() << "\n";
      return 1;
    }
    auto download = svc::fetch_feed(options.url, *previous, options.timeout_seconds);
    if (!download) {
      std::cerr << "halvorn-services: " << options.url << ": " << download.error()
                << " (nothing imported)\n";
      status = 1;
    } else if (download->not_modified) {
      // An unmodified feed counts as success: nothing is imported, the remembered state stays as
      // it was and status is not touched.
      std::cout << options.url << ": not modified since the last import\n";
    } else {
      std::istringstream in(std::move(download->body));
      if (import_one(**store, in, options.url, options.url, options)) {
        // Remembered only once the rows are in: a failed import is fetched whole next time.
        if (auto s = (*store)->set_feed_state(options.url, download->state); !s) {
          // Reported without changing the status, since the rows themselves were imported.
          std::cerr << "halvorn-services: " << s.error() << "\n";
        }
      } else {
        status = 1;
      }
    }
  }
  if (auto version = (*store)->db_version(); version) {
    auto count = (*store)->hash_count();
    const std::string where = options.database_url.empty()
                                  ? (options.data_dir / "services.db").string()
                                  : svc::redacted_url(options.database_url);
    std::cout << "database " << where << ": " << (count ? *count : 0) << " known digests, version "
              << *version << "\n";
  }
  return status;
}

// Signs each package where it was built; the signature goes beside it, written whole or not at
// all, so a host serving the folder never sees half a signature.
int run_sign(const svc::SignOptions& options) {
  // The key is loaded once, before any package is touched, so a key that is refused leaves no
  // signature behind for any of them.
  auto key = svc::SigningKey::load(options.key_file);
  if (!key) {
    std::cerr << "halvorn-services: " << key.error() << "\n";
    return 1;
  }
  int status = 0;
  // Read once outside the loop, so all packages signed in one run carry the same time, in whole
  // seconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const auto& package : options.packages) {
    auto signature = key->sign_file(package, package.filename().string(), now);
    const auto target = svc::signature_file(package);
    // The partial file sits in the same folder as its target. That keeps the rename within one
    // file system, where it replaces an older signature in a single step.
    const auto partial = std::filesystem::path(target.string() + ".partial");
    std::error_code ec;
    if (signature) {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << *signature;
      out.close();
      // Checked after close because buffered bytes may reach the disk only then; a full disk can
      // show up at the close and not at the write. The rename below is skipped when this fails, so
      // an earlier signature stays in place.
      if (!out) ec = std::make_error_code(std::errc::io_error);
      if (!ec) std::filesystem::rename(partial, target, ec);
    }
    if (!signature || ec) {
      // This call overwrites ec, so the message below is chosen by whether a signature was made,
      // not by ec. Removing a partial file that was never created is harmless.
      std::filesystem::remove(partial, ec);
      std::cerr << "halvorn-services: "
                << (signature ? "cannot write " + target.string() : signature.error()) << "\n";
      status = 1;
      continue;
    }
    std::cout << "signed " << package.string() << ": " << target.string() << "\n";
  }
  return status;
}

// Runs the server on the calling thread while a second thread waits for signals. The two share the
// finished flag: the waiter stops the server when asked to, and the end of run() releases the
// waiter. Returns 0 after a normal stop and 1 when the services cannot be created or bound.
int run_serve(svc::ServeOptions options) {
  // Taken before any thread starts, so only the waiting thread below ever sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);  // only ever sent by this program, to wake the waiting thread
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (!svc::is_loopback_host(options.host)) {
    std::cerr << "[SERVICES] warning: listening on " << options.host
              << ", not loopback: other machines can reach the account and hash services\n";
  }
  if (options.package_file && !std::filesystem::exists(*options.package_file)) {
    std::cerr << "[SERVICES] warning: the package " << options.package_file->string()
              << " does not exist (yet); its download answers 404 until it does\n";
  }
  // Both strings are copied now because options is moved into the services below and must not be
  // read after that.
  const std::string host = options.host;
  const std::string data_dir = options.database_url.empty()
                                   ? options.data_dir.string()
                                   : svc::redacted_url(options.database_url);
  auto services = svc::Services::create(std::move(options));
  if (!services) {
    std::cerr << "halvorn-services: " << services.error() << "\n";
    return 1;
  }
  if (auto s = (*services)->bind(); !s) {
    std::cerr << "halvorn-services: " << s.error() << "\n";
    return 1;
  }
  const bool v6 = host.find(':') != std::string::npos;
  std::cout << "[SERVICES] listening on http://" << (v6 ? "[" + host + "]" : host) << ":"
            << (*services)->port() << " (data: " << data_dir << ")" << std::endl;
  if (auto https = (*services)->https_port()) {
    std::cout << "[SERVICES] release host also on https://" << (v6 ? "[" + host + "]" : host) << ":"
              << *https << std::endl;
  }

  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    int sig = 0;
    // A SIGUSR1 that arrives while the server still runs is ignored and the wait goes on. SIGINT,
    // SIGTERM and SIGHUP leave the loop and begin the stop.
    do {
      sigwait(&signals, &sig);
    } while (sig == SIGUSR1 && !finished);
    if (finished) return;
    std::cout << "[SERVICES] stopping" << std::endl;
    // stop() only reaches a server that is already listening; repeat until run() has returned.
    while (!finished) {
      (*services)->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The exception is held until the waiter has been joined. Leaving the function with that thread
  // still joinable would end the program through std::terminate, and main could not print the
  // reason.
  std::exception_ptr failure;
  try {
    (*services)->run();
  } catch (...) {
    failure = std::current_exception();
  }
  // Must be set before the signal below is sent: a waiter that woke and still read false would go
  // back to waiting, and the join would hang. The signal is blocked, so it stays pending if the
  // waiter has not reached sigwait yet.
  finished = true;
  // Wake the waiter if the server ended on its own.
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

// Exit statuses: 2 for a command line that cannot be used, 1 for a failure while working, 0 for
// success. Help is answered before the crypto library is set up, so it works even if that fails.
int services_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = svc::parse_command_line(args);
  if (!command) {
    std::cerr << "halvorn-services: " << command.error() << "\n\n" << svc::usage_text();
    return 2;
  }
  if (std::holds_alternative<svc::ShowHelp>(*command)) {
    std::cout << svc::usage_text();
    return 0;
  }
  if (auto s = svc::init_crypto(); !s) {
    std::cerr << "halvorn-services: " << s.error() << "\n";
    return 1;
  }
  if (auto* imp = std::get_if<svc::ImportOptions>(&*command)) return run_import(*imp);
  if (auto* sign = std::get_if<svc::SignOptions>(&*command)) return run_sign(*sign);
  // Help, import and sign have been ruled out above, so what is left is the serve options, moved
  // out of the command.
  return run_serve(std::get<svc::ServeOptions>(std::move(*command)));
}

}  // namespace

int main(int argc, char** argv) {
  // What is thrown past the services (memory exhausted, a failed stream) ends them with the
  // reason and a failure status, never an abort without one.
  try {
    return services_main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "halvorn-services: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "halvorn-services: unexpected error\n";
  }
  return 1;
}
