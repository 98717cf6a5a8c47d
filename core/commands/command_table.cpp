/*
 * Keeps commands by name and runs them. Dispatch finds the entry, has its prepare function turn
 * the arguments into a job on the calling thread, and then runs the job there, on a pooled worker
 * or on a thread of its own, as the entry's mode says. An unknown name, refused arguments and an
 * exception from the job are all answered through the reply as failures. Destroying the table
 * waits until the tasks handed to the pools have finished.
 */
#include "halvorn/commands.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvorn {

// The task pool runs asynchronous commands on a fixed set of workers. Blocking work (a scan
// holds its thread for minutes) gets a thread of its own per task so that it can never starve
// the short asynchronous commands. Both share one in-flight counter for wait_idle().
class TaskPools {
 public:
  explicit TaskPools(unsigned async_threads) : state_(std::make_shared<State>()) {
    // Without a worker, queued tasks would never run and the destructor would wait for them
    // forever.
    if (async_threads == 0) async_threads = 1;
    for (unsigned i = 0; i < async_threads; ++i) {
      workers_.emplace_back([s = state_] { worker_loop(*s); });
    }
  }

  // The order matters: the wait lets queued and blocking tasks finish, and only then are the
  // workers told to stop and joined. Detached threads cannot be joined, so the count is all that
  // covers them.
  ~TaskPools() {
    wait_idle();
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Set under the mutex, so that a worker between testing its condition and going to sleep
      // cannot miss the change.
      state_->stopping = true;
    }
    state_->cv.notify_all();
    for (auto& w : workers_) w.join();
  }

  void submit_async(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Counted when queued, not when started, so wait_idle() cannot return while a task still
      // sits in the queue.
      ++state_->in_flight;
      state_->queue.push_back(std::move(fn));
    }
    state_->cv.notify_one();
  }

  // False when no thread could be started; the task has then not run and is not counted.
  bool submit_blocking(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Raised before the thread exists: a quick task could otherwise call finish() first and take
      // the unsigned count below zero.
      ++state_->in_flight;
    }
    try {
      std::thread([s = state_, fn = std::move(fn)] {
        fn();
        finish(*s);
      }).detach();
      return true;
    } catch (const std::system_error&) {
      // Takes back the count raised above, or wait_idle() would never return.
      finish(*state_);
      return false;
    }
  }

  // Must not be called from inside a task: that task is itself counted, so it would wait for its
  // own end.
  void wait_idle() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->idle_cv.wait(lock, [&] { return state_->in_flight == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle_cv;
    std::deque<std::function<void()>> queue;
    size_t in_flight = 0;
    bool stopping = false;
  };

  static void finish(State& s) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (--s.in_flight == 0) s.idle_cv.notify_all();
  }

  static void worker_loop(State& s) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(s.mu);
        s.cv.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        // Woken with an empty queue means stopping; while tasks remain they are still taken, even
        // after `stopping` is set.
        if (s.queue.empty()) return;
        fn = std::move(s.queue.front());
        s.queue.pop_front();
      }
      // Runs with the mutex released, so other workers and submitters go on meanwhile. A task must
      // not throw, its reply included: an exception that leaves a thread's function ends the
      // process.
      fn();
      finish(s);
    }
  }

  // Shared with every thread, because a detached one may still be leaving finish() when
  // wait_idle() returns and the pools are destroyed.
  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

namespace {

// Turns whatever the job throws into a failure reply. With no prefix, a command "scan" that throws
// "disk full" answers "command scan failed: disk full"; a prefix replaces everything before the
// exception's text.
CommandReply run_guarded(const Job& job, const std::string& name, const std::string& prefix) {
  try {
    return job();
  } catch (const std::exception& e) {
    return CommandReply::failure((prefix.empty() ? "command " + name + " failed: " : prefix) +
                                 e.what());
  } catch (...) {
    return CommandReply::failure((prefix.empty() ? "command " + name + " failed: " : prefix) +
                                 "unknown failure");
  }
}

}  // namespace

std::string command_not_found_text(const std::string& name) {
  return "command " + name + " not found";
}

CommandTable::CommandTable(unsigned async_threads)
    : pools_(std::make_unique<TaskPools>(async_threads)) {}

// Defined here because deleting the pools needs the complete TaskPools type.
CommandTable::~CommandTable() = default;

// Adding a name again replaces its earlier entry.
void CommandTable::add(std::string name, CommandMode mode, PrepareFn prepare,
                       std::string failure_prefix) {
  table_[std::move(name)] = Entry{mode, std::move(prepare), std::move(failure_prefix)};
}

bool CommandTable::has(const std::string& name) const {
  return table_.count(name) != 0;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table_) out.push_back(name);
  return out;
}

void CommandTable::wait_idle() {
  pools_->wait_idle();
}

void CommandTable::dispatch(const std::string& name, const Json& args, ReplyFn reply) {
  auto it = table_.find(name);
  if (it == table_.end()) {
    reply(CommandReply::failure(command_not_found_text(name)));
    return;
  }
  const Entry& entry = it->second;
  // A call without an argument object behaves like one with no keys.
  static const Json kNoArgs = Json::object();
  // Preparing happens before the mode is looked at, so bad arguments are answered at once on the
  // calling thread and never take up a worker.
  Result<Job> prepared = [&]() -> Result<Job> {
    try {
      return entry.prepare(args.is_object() ? args : kNoArgs);
    } catch (const std::exception& e) {
      return make_error("command " + name + " failed: " + e.what());
    }
  }();
  if (!prepared) {
    reply(CommandReply::failure(prepared.error()));
    return;
  }
  Job job = std::move(prepared).value();
  switch (entry.mode) {
    case CommandMode::kSync:
      reply(run_guarded(job, name, entry.failure_prefix));
      return;
    case CommandMode::kAsync:
      // The task may run after dispatch has returned, so it owns its job and reply and holds
      // copies of the name and prefix.
      pools_->submit_async(
          [job = std::move(job), reply = std::move(reply), name, prefix = entry.failure_prefix] {
            reply(run_guarded(job, name, prefix));
          });
      return;
    case CommandMode::kBlocking: {
      // The reply is shared so that it can still be given here when no thread can be started.
      auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
      const bool started = pools_->submit_blocking(
          [job = std::move(job), shared_reply, name, prefix = entry.failure_prefix] {
            (*shared_reply)(run_guarded(job, name, prefix));
          });
      if (!started) {
        const std::string prefix =
            entry.failure_prefix.empty() ? "command " + name + " failed: " : entry.failure_prefix;
        (*shared_reply)(CommandReply::failure(prefix + "failed to spawn thread"));
      }
      return;
    }
  }
}

}  // namespace halvorn
