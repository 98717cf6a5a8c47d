#include "main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace halvorn::gtk {
namespace {

struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

Queue& queue() {
  static Queue* q = new Queue;  // lives until the process ends; workers may post until then
  return *q;
}

// One idle source runs what was posted, in order, one batch per turn of the loop: a burst of
// events costs one wake-up, and input and redrawing (which come first by priority) are never
// starved by a steady stream from the workers.
gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    batch.swap(q.items);
  }
  for (auto& fn : batch) fn();
  std::lock_guard<std::mutex> lock(q.mu);
  if (!q.items.empty()) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  Queue& q = queue();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
      q.scheduled = true;
      wake = true;
    }
  }
  if (wake) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drain, nullptr, nullptr);
}

}  // namespace halvorn::gtk
