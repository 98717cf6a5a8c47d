#pragma once
// A bounded first-in, first-out channel between the watcher's thread (sender) and the real-time
// thread (receiver). A burst is absorbed in memory up to the channel's capacity so the watcher
// never waits for a slow check; past it, send() refuses the item instead of blocking or growing,
// and the sender keeps note of what it could not hand over (the real-time thread then walks the
// folders concerned, see catch_up.h). The channel knows when every sender is gone, so the
// receiver can tell "nothing yet" from "nothing ever again".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvorn {

enum class Sent { kQueued, kFull, kNoReceiver };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool poked = false;  // a sender has news outside the items (see poke())
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      --state_->senders;
    }
    state_->cv.notify_all();
  }

  // Takes the item (moves from it) only when it is queued: a refused one stays with the caller.
  Sent send(T& item) const {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->receiver_alive) return Sent::kNoReceiver;
      if (state_->items.size() >= state_->capacity) return Sent::kFull;
      state_->items.push_back(std::move(item));
    }
    state_->cv.notify_one();
    return Sent::kQueued;
  }

  // Wakes a receiver waiting in recv_until() without an item, so it looks at what the sender
  // left elsewhere.
  void poke() const {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->poked = true;
    }
    state_->cv.notify_one();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // The next item, waiting for one until `deadline` or a poke. `closed` tells "nothing ever
  // again" (empty, and every sender gone) from a timeout or a poke.
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline, bool& closed) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, deadline, [&] {
      return !state_->items.empty() || state_->senders == 0 || state_->poked;
    });
    state_->poked = false;
    closed = state_->items.empty() && state_->senders == 0;
    return pop_locked();
  }

  // As recv_until(), without a deadline: the receiver has nothing to do until told.
  std::optional<T> recv(bool& closed) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(
        lock, [&] { return !state_->items.empty() || state_->senders == 0 || state_->poked; });
    state_->poked = false;
    closed = state_->items.empty() && state_->senders == 0;
    return pop_locked();
  }

  // Pokes the receiver like a sender's poke(), for news from outside the senders (a setting
  // changed). It keeps the channel open no longer than the senders do, and does nothing once the
  // channel is gone.
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<detail::ChannelState<T>>(state_)] {
      const auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->poked = true;
      }
      state->cv.notify_one();
    };
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return pop_locked();
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->items.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace halvorn
