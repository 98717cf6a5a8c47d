#pragma once
// The page's sign-in token lives in the desktop's credential store. The store is reached only
// asynchronously (a locked keyring may wait for a person), and when no store answers the token is
// kept in this process's memory for the session, which is said once on standard error. The token
// itself is never logged or written to a plain file.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/bridge_router.h"
#include "halvorn/result.h"

namespace halvorn::desktop {

// The credential store. Each call finishes by calling `done` exactly once, on the thread that
// owns the store's event loop (the main thread in the app).
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual void store(const std::string& token, std::function<void(Status)> done) = 0;
  virtual void lookup(std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual void clear(std::function<void(Status)> done) = 0;
};

// The key under which the token is kept.
inline constexpr const char* kSessionTokenKey = "halvorn_auth_token";

class SessionTokens : public std::enable_shared_from_this<SessionTokens> {
 public:
  // A null backend keeps the token in memory only.
  static std::shared_ptr<SessionTokens> create(std::shared_ptr<SecretBackend> backend);

  void store(std::string token, std::function<void()> done);
  void read(std::function<void(std::optional<std::string>)> done);
  void remove(std::function<void()> done);

  // store_session_token {token} -> null, read_session_token -> text or null,
  // delete_session_token -> null.
  void register_commands(BridgeRouter& router);

  bool using_memory() const { return fallback_said_; }

 private:
  explicit SessionTokens(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}
  void fall_back(const std::string& why);

  std::shared_ptr<SecretBackend> backend_;
  std::optional<std::string> memory_;
  bool fallback_said_ = false;
};

}  // namespace halvorn::desktop
