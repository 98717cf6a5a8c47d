#pragma once
// The page and its web processes cost many times what the rest of the app does, and the app
// spends most of its life hidden. So the page exists only while someone may look at it: it is
// made when the window is first shown (never at a hidden start) and taken down a short grace
// after the window is hidden; a window shown again within the grace gets the same page back at
// once. Nothing else depends on the page: the core keeps working and the page rebuilds its state
// from the core whenever it is made again. This is the toolkit-free logic; the desktop shell
// supplies a PagePort that carries the steps out.

#include <chrono>
#include <functional>

namespace halvorn::desktop {

// How long a hidden window keeps its page.
inline constexpr std::chrono::seconds kPageGrace{10};

// What the shell can do to the page. Calls happen on the main thread.
class PagePort {
 public:
  virtual ~PagePort() = default;
  // Makes the web view and starts loading the page.
  virtual void build() = 0;
  // Ends the web view and every process that served it.
  virtual void tear_down() = 0;
  // Calls PageKeeper::grace_over() once, `after` from now, unless disarmed first.
  virtual void arm(std::chrono::milliseconds after) = 0;
  virtual void disarm() = 0;
};

class PageKeeper {
 public:
  explicit PageKeeper(PagePort& port, std::chrono::milliseconds grace = kPageGrace)
      : port_(port), grace_(grace) {}

  // Before the window is shown: the page must be there when it maps.
  void window_showing();
  // After the window was hidden (to the tray, or never shown at a hidden start).
  void window_hidden();
  // The grace armed by window_hidden() is over.
  void grace_over();
  // Something needs the page even though nobody looks (a test driver's session): it is made,
  // and taken down again after the grace when the window stays hidden.
  void page_wanted();

  // The page finished loading: its listeners are in place.
  void page_loaded();
  // Runs `send` once a page listens: at once when one does, else when the next one has loaded.
  // Only the last call waits: it is what the user asked for last (a notification's click).
  void when_listening(std::function<void()> send);

  bool has_page() const { return page_; }

 private:
  void build();
  void disarm();

  PagePort& port_;
  std::chrono::milliseconds grace_;
  bool page_ = false;
  bool shown_ = false;
  bool armed_ = false;
  bool listening_ = false;
  std::function<void()> waiting_;
};

}  // namespace halvorn::desktop
