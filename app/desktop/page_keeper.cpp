/*
 * Drives the page's life through the port: showing the window builds it, hiding starts a grace
 * timer, and the timer's end tears it down. Flags record which of these steps is in force.
 */
#include "desktop/page_keeper.h"

namespace halvorn::desktop {

void PageKeeper::window_showing() {
  shown_ = true;
  disarm();
  if (!page_) build();
}

void PageKeeper::window_hidden() {
  shown_ = false;
  // A pending timer is left alone, so hiding twice does not lengthen the grace.
  if (page_ && !armed_) {
    armed_ = true;
    port_.arm(grace_);
  }
}

void PageKeeper::grace_over() {
  armed_ = false;
  // A timer that fired while the window was shown again (its disarm came too late) changes
  // nothing.
  if (shown_ || !page_) return;
  page_ = false;
  listening_ = false;
  port_.tear_down();
}

void PageKeeper::page_wanted() {
  if (page_) return;
  build();
  if (!shown_) window_hidden();
}

void PageKeeper::page_loaded() {
  listening_ = true;
  if (!waiting_) return;
  auto send = std::move(waiting_);
  // A moved-from std::function has an unspecified state; the explicit null keeps the next load's
  // test reliable.
  waiting_ = nullptr;
  send();
}

void PageKeeper::when_listening(std::function<void()> send) {
  if (listening_) {
    send();
    return;
  }
  waiting_ = std::move(send);
}

void PageKeeper::build() {
  page_ = true;
  listening_ = false;
  port_.build();
}

void PageKeeper::disarm() {
  if (!armed_) return;
  armed_ = false;
  port_.disarm();
}

}  // namespace halvorn::desktop
