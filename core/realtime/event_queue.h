#pragma once
// An unbounded first-in, first-out channel between the watcher's thread (sender) and the
// real-time thread (receiver). Nothing is ever dropped while the receiver lives: a burst is
// absorbed in memory so the watcher never waits for a slow check. The channel knows when every
// sender is gone, so the receiver can tell "nothing yet" from "nothing ever again".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halvorn {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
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

  // False when the receiver is gone; the item is then dropped.
  bool send(T item) const {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->cv.notify_one();
    return true;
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

  // Blocks for the next item; nullopt once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Like recv(), but gives up at `deadline`. `closed` tells "nothing ever again" from a timeout.
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline, bool& closed) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, deadline,
                          [&] { return !state_->items.empty() || state_->senders == 0; });
    closed = state_->items.empty() && state_->senders == 0;
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace halvorn
