/*
 * Keeps one session token in the credential store, with a copy in memory as the substitute when
 * the store is absent or fails. Store, read and remove finish through a callback, which runs
 * inline without a backend and otherwise when the backend answers. The router commands are thin
 * wrappers that turn those callbacks into replies.
 */
#include "desktop/session_token.h"

#include "halvorn/log.h"

namespace halvorn::desktop {

std::shared_ptr<SessionTokens> SessionTokens::create(std::shared_ptr<SecretBackend> backend) {
  return std::shared_ptr<SessionTokens>(new SessionTokens(std::move(backend)));
}

void SessionTokens::fall_back(const std::string& why) {
  // The flag is never cleared, so repeated failures log once, with the first cause.
  if (fallback_said_) return;
  fallback_said_ = true;
  // The cause comes from the credential store and never carries the token.
  log_err("Secret Service unavailable (" + why +
          "); the session token is kept in memory until the app quits");
}

void SessionTokens::store(std::string token, std::function<void()> done) {
  if (!backend_) {
    fall_back("no credential store");
    memory_ = std::move(token);
    done();
    return;
  }
  auto self = shared_from_this();
  // The backend's answer may come after this call returns, so the callback owns its own copy in
  // case the store refuses the token.
  auto kept = std::make_shared<std::string>(token);
  backend_->store(token, [self, kept, done = std::move(done)](const Status& status) {
    if (status) {
      // The store now holds the newest token; an older one left in memory could otherwise
      // resurface when a lookup finds nothing.
      self->memory_.reset();
    } else {
      self->fall_back(status.error());
      self->memory_ = std::move(*kept);
    }
    done();
  });
}

void SessionTokens::read(std::function<void(std::optional<std::string>)> done) {
  if (!backend_) {
    fall_back("no credential store");
    done(memory_);
    return;
  }
  auto self = shared_from_this();
  backend_->lookup([self, done = std::move(done)](Result<std::optional<std::string>> found) {
    if (!found) {
      self->fall_back(found.error());
      done(self->memory_);
      return;
    }
    // A token kept in memory after an earlier failure still counts until the store has one.
    done(found->has_value() ? *found : self->memory_);
  });
}

void SessionTokens::remove(std::function<void()> done) {
  // Done before the backend is asked, so a failed clear cannot leave the memory copy to be read.
  memory_.reset();
  if (!backend_) {
    fall_back("no credential store");
    done();
    return;
  }
  auto self = shared_from_this();
  backend_->clear([self, done = std::move(done)](const Status& status) {
    if (!status) self->fall_back(status.error());
    done();
  });
}

void SessionTokens::register_commands(BridgeRouter& router) {
  // The handlers hold this shared pointer, so the router keeps the object alive.
  auto self = shared_from_this();
  (void)router.add_shell("store_session_token", [self](const Json& args, const ReplyFn& reply) {
    auto token = arg_string(args, "token", "store_session_token");
    if (!token) {
      reply(CommandReply::failure(token.error()));
      return;
    }
    self->store(std::move(token).value(), [reply] { reply(CommandReply::success()); });
  });
  (void)router.add_shell("read_session_token", [self](const Json&, const ReplyFn& reply) {
    self->read([reply](std::optional<std::string> token) {
      reply(CommandReply::success(token ? OrderedJson(*token) : OrderedJson(nullptr)));
    });
  });
  (void)router.add_shell("delete_session_token", [self](const Json&, const ReplyFn& reply) {
    self->remove([reply] { reply(CommandReply::success()); });
  });
}

}  // namespace halvorn::desktop
