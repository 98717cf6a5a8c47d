// The session token in the Secret Service (libsecret). Only the asynchronous calls are used: a
// locked keyring may wait for the user to unlock it, and the app must not freeze meanwhile.
#include <libsecret/secret.h>

#include <cstring>
#include <string>

#include "halvorn/build_settings.h"
#include "shell.h"

namespace halvorn::gtk {
namespace {

// Built on the first call and kept until the process ends, because the asynchronous calls get only
// its address. The name string is static for the same reason: s.name points into it.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    // Zeroing leaves the name after "key" null, which is how libsecret finds the end of the
    // attribute list.
    std::memset(&s, 0, sizeof s);
    static const std::string name = std::string(build_settings::kIdentifier) + ".Session";
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "key";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Takes over the error: the message is copied first, then the error is freed. Only the local
// pointer is reset, so the caller must not use its own afterwards.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Moves the callback to the heap so that it fits through libsecret's untyped user data. Each box
// must be opened exactly once, by unboxed with the same Fn.
template <class Fn>
gpointer boxed(Fn fn) {
  return new Fn(std::move(fn));
}

// Frees the box before the callback is called, so early returns in the handlers leak nothing.
template <class Fn>
Fn unboxed(gpointer data) {
  Fn* p = static_cast<Fn*>(data);
  Fn fn = std::move(*p);
  delete p;
  return fn;
}

using StatusFn = std::function<void(Status)>;
using LookupFn = std::function<void(Result<std::optional<std::string>>)>;

class LibsecretBackend : public desktop::SecretBackend {
 public:
  void store(const std::string& token, StatusFn done) override {
    const std::string label = std::string(build_settings::kProductName) + " session";
    // The attribute pairs end with nullptr. Store, lookup and clear must pass the same "key"
    // value, or they would reach different items.
    secret_password_store(
        token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          StatusFn fn = unboxed<StatusFn>(data);
          GError* error = nullptr;
          if (secret_password_store_finish(result, &error)) {
            fn(Status{});
          } else {
            fn(make_error(error_text(error)));
          }
        },
        boxed(std::move(done)), "key", desktop::kSessionTokenKey, nullptr);
  }

  void lookup(LookupFn done) override {
    secret_password_lookup(
        token_schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          LookupFn fn = unboxed<LookupFn>(data);
          GError* error = nullptr;
          gchar* secret = secret_password_lookup_finish(result, &error);
          // The error is checked first because a null secret alone only means that no token is
          // stored; that case is reported as success with an empty optional.
          if (error != nullptr) {
            fn(make_error(error_text(error)));
            return;
          }
          std::optional<std::string> token;
          if (secret != nullptr) token = std::string(secret);
          secret_password_free(secret);  // wipes the copy libsecret made
          fn(std::move(token));
        },
        boxed(std::move(done)), "key", desktop::kSessionTokenKey, nullptr);
  }

  void clear(StatusFn done) override {
    secret_password_clear(
        token_schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          StatusFn fn = unboxed<StatusFn>(data);
          GError* error = nullptr;
          secret_password_clear_finish(result, &error);  // false without error: nothing stored
          if (error != nullptr) {
            fn(make_error(error_text(error)));
          } else {
            fn(Status{});
          }
        },
        boxed(std::move(done)), "key", desktop::kSessionTokenKey, nullptr);
  }
};

}  // namespace

std::shared_ptr<desktop::SecretBackend> make_secret_backend() {
  return std::make_shared<LibsecretBackend>();
}

}  // namespace halvorn::gtk
