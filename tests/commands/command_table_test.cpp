/*
 * Tests the command table from registration to reply. A prepare function is added under a name
 * with a mode and an error prefix; dispatch has it turn the JSON arguments into a job, runs that
 * job on the calling thread or on a worker, and passes the outcome to a callback. Replies gathers
 * those callbacks under a lock, and wait_idle() lets a test read its counters once no job is left
 * running. The later tests cover how arguments are converted or refused, and hold the core
 * commands to the bridge contract's names.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "halvorn/commands.h"
#include "halvorn/contracts/bridge.h"
#include "support/sandbox.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// Hang guard only: nothing below depends on how fast a job runs.
constexpr auto kHangGuard = 30s;

// Collects replies from any thread.
class Replies {
 public:
  // The callback keeps a pointer to this collector, so the collector must outlive the last reply.
  // Notifying while the lock is held keeps a waiter from seeing the new count, returning and
  // destroying cv_ before notify_all has finished.
  ReplyFn sink(std::string tag) {
    return [this, tag](CommandReply r) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.emplace_back(tag, std::move(r), std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // True once at least n replies have arrived under any tag, false when the hang guard runs out.
  // Surplus replies pass here too, so exactly-once checks need count() as well.
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return got_.size() >= n; });
  }
  size_t count(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(got_.begin(), got_.end(),
                                             [&](const auto& g) { return std::get<0>(g) == tag; }));
  }
  // Returns the first reply with this tag. ASSERT macros need a void function, so a missing reply
  // is recorded with ADD_FAILURE and a failed reply is returned to let the caller carry on.
  CommandReply reply(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& g : got_) {
      if (std::get<0>(g) == tag) return std::get<1>(g);
    }
    ADD_FAILURE() << "no reply for " << tag;
    return CommandReply::failure("none");
  }
  // Without a matching reply this gives the default id, which belongs to no running thread and
  // would satisfy an EXPECT_NE. Wait for the replies before comparing.
  std::thread::id thread_of(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& g : got_) {
      if (std::get<0>(g) == tag) return std::get<2>(g);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Tag, reply and the id of the thread that delivered it, in order of arrival. Guarded by mu_.
  std::vector<std::tuple<std::string, CommandReply, std::thread::id>> got_;
};

// Builds a prepare step that ignores its arguments and cannot fail. The lambda is not mutable, so
// each dispatch gets a copy of the job and the stored one stays usable.
PrepareFn constant_job(Job job) {
  return [job = std::move(job)](const Json&) -> Result<Job> { return job; };
}

TEST(CommandTable, EveryModeRepliesExactlyOnceAlsoWhenTheJobThrows) {
  struct Case {
    const char* label;
    CommandMode mode;
    Job job;
    std::string prefix;
    CommandReply expected;
  };
  // An error the job returns itself passes through unchanged, while an exception's text is put
  // behind the prefix: "Scan failed: " and "disk gone" give "Scan failed: disk gone". An empty
  // prefix falls back to "command c failed: ", and a thrown int has no text, so it reads "unknown
  // failure".
  const Case cases[] = {
      {"sync value", CommandMode::kSync, [] { return CommandReply::success(42); }, "",
       CommandReply::success(42)},
      {"async null", CommandMode::kAsync, [] { return CommandReply::success(); }, "",
       CommandReply::success()},
      {"blocking own error", CommandMode::kBlocking,
       [] { return CommandReply::failure("Failed to quarantine file x"); }, "",
       CommandReply::failure("Failed to quarantine file x")},
      {"async throws with prefix", CommandMode::kAsync,
       []() -> CommandReply { throw std::runtime_error("disk gone"); },
       "Scan failed: ", CommandReply::failure("Scan failed: disk gone")},
      {"blocking throws with prefix", CommandMode::kBlocking,
       []() -> CommandReply { throw std::runtime_error("worker died"); },
       "Scan failed: ", CommandReply::failure("Scan failed: worker died")},
      {"blocking throws non-standard", CommandMode::kBlocking, []() -> CommandReply { throw 7; },
       "Scan failed: ", CommandReply::failure("Scan failed: unknown failure")},
      {"sync throws without prefix", CommandMode::kSync,
       []() -> CommandReply { throw std::runtime_error("bad"); }, "",
       CommandReply::failure("command c failed: bad")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new table for each row, so every row can register the same name "c".
    CommandTable table(2);
    table.add("c", c.mode, constant_job(c.job), c.prefix);
    Replies replies;
    table.dispatch("c", Json::object(), replies.sink("c"));
    // A sync reply has to be there already; the wait below would hide one that came late.
    if (c.mode == CommandMode::kSync) {
      EXPECT_EQ(replies.count("c"), 1u);  // before dispatch returned
    }
    ASSERT_TRUE(replies.wait_for_count(1));
    // The wait above ends at the first reply. Letting the table go idle gives a wrongly sent
    // second reply the chance to arrive before the exact count is taken.
    table.wait_idle();
    EXPECT_EQ(replies.count("c"), 1u);
    const CommandReply got = replies.reply("c");
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.error, c.expected.error);
  }
}

// The callback records the thread it runs on, so this checks where replies are delivered. All
// three must be in before the ids are compared.
TEST(CommandTable, SyncRunsOnCallerAsyncAndBlockingOnWorkers) {
  CommandTable table(2);
  for (auto [name, mode] : {std::pair{"s", CommandMode::kSync}, std::pair{"a", CommandMode::kAsync},
                            std::pair{"b", CommandMode::kBlocking}}) {
    table.add(name, mode, constant_job([] { return CommandReply::success(); }));
  }
  Replies replies;
  for (const char* name : {"s", "a", "b"}) table.dispatch(name, Json::object(), replies.sink(name));
  ASSERT_TRUE(replies.wait_for_count(3));
  EXPECT_EQ(replies.thread_of("s"), std::this_thread::get_id());
  EXPECT_NE(replies.thread_of("a"), std::this_thread::get_id());
  EXPECT_NE(replies.thread_of("b"), std::this_thread::get_id());
}

// Arguments are parsed in the prepare step, inside dispatch. Its error becomes the reply on the
// spot, even though the command is registered as blocking.
TEST(CommandTable, ArgumentErrorRepliesInlineAndNothingRuns) {
  CommandTable table(1);
  std::atomic<int> runs{0};
  table.add("scan", CommandMode::kBlocking, [&](const Json& args) -> Result<Job> {
    auto max = arg_optional_u64(args, "maxBytes", "scan");
    if (!max) return make_error(max.error());
    return Job([&] {
      ++runs;
      return CommandReply::success();
    });
  });
  Replies replies;
  // The number is passed as text on purpose: "10" is not converted to 10 but refused.
  table.dispatch("scan", {{"maxBytes", "10"}}, replies.sink("bad"));
  EXPECT_EQ(replies.count("bad"), 1u);  // before dispatch returned
  EXPECT_EQ(
      replies.reply("bad").error,
      "invalid args `maxBytes` for command `scan`: invalid type: string \"10\", expected u64");
  // A job started by mistake would have finished by now, so a zero counter proves that none ran.
  table.wait_idle();
  EXPECT_EQ(runs.load(), 0);
}

// Names must match exactly in case and punctuation. The reply comes before dispatch returns, so no
// wait is needed, and it repeats the name as given: the empty name yields "command " plus " not
// found", with two spaces in the middle.
TEST(CommandTable, UnknownNameIsNotFoundAndCaseSensitive) {
  CommandTable table(1);
  table.add("quick_scan", CommandMode::kAsync,
            constant_job([] { return CommandReply::success(); }));
  for (const char* name : {"Quick_Scan", "QUICK_SCAN", "quick-scan", "", "nope"}) {
    Replies replies;
    table.dispatch(name, Json::object(), replies.sink(name));
    EXPECT_EQ(replies.count(name), 1u) << name;
    EXPECT_FALSE(replies.reply(name).ok);
    EXPECT_EQ(replies.reply(name).error, std::string("command ") + name + " not found");
  }
  EXPECT_TRUE(table.has("quick_scan"));
  EXPECT_FALSE(table.has("Quick_Scan"));
}

// Scans hold a blocking worker for their whole run; two of them, and a short command next to
// them, must still all run at once.
TEST(CommandTable, BlockingJobsDoNotWaitForEachOtherOrStarveAsyncOnes) {
  // The smallest table size, so a blocking job that took up the only async worker would show.
  CommandTable table(1);
  std::promise<void> second_started;
  std::shared_future<void> second_started_f = second_started.get_future().share();
  std::promise<void> async_done;
  std::shared_future<void> async_done_f = async_done.get_future().share();

  // Succeeds only if "second" starts and "short" finishes while this job is still running. If
  // either had to queue behind it, the wait would run out and the reply would be "starved". The
  // futures are captured by copy.
  table.add("first", CommandMode::kBlocking, constant_job([=] {
              const bool ok = second_started_f.wait_for(kHangGuard) == std::future_status::ready &&
                              async_done_f.wait_for(kHangGuard) == std::future_status::ready;
              return ok ? CommandReply::success() : CommandReply::failure("starved");
            }));
  // A promise can be set only once, so this command and "short" may each be dispatched just once
  // per test.
  table.add("second", CommandMode::kBlocking, constant_job([&] {
              second_started.set_value();
              return CommandReply::success();
            }));
  table.add("short", CommandMode::kAsync, constant_job([&] {
              async_done.set_value();
              return CommandReply::success();
            }));
  Replies replies;
  table.dispatch("first", Json::object(), replies.sink("first"));
  table.dispatch("second", Json::object(), replies.sink("second"));
  table.dispatch("short", Json::object(), replies.sink("short"));
  ASSERT_TRUE(replies.wait_for_count(3));
  EXPECT_TRUE(replies.reply("first").ok) << replies.reply("first").error;
}

// When no thread can be started for a blocking job, the call must still get its one reply and
// the table must not count a job that never ran. Runs in an unprivileged child whose thread
// limit is then cut to nothing.
TEST(CommandTable, BlockingJobWithoutAThreadStillRepliesOnce) {
  // Results leave the child as an exit code, with a different number for each failed check: 10 for
  // the limit itself, 11 for the reply count or a job that ran, 12 for the reply's content.
  const int code = testing::run_as_unprivileged_child([] {
    CommandTable table(1);
    std::atomic<bool> ran{false};
    table.add("quick_scan", CommandMode::kBlocking, constant_job([&] {
                ran = true;
                return CommandReply::success();
              }),
              "Scan failed: ");
    // Lowered only after the table exists, so it affects just the threads started from here on.
    // The kernel does not apply this limit to root, which is why the child is unprivileged.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 10;
    int replies = 0;
    CommandReply got;
    // A plain counter without a lock is enough, since with no thread to run the job the reply has
    // to come from this one.
    table.dispatch("quick_scan", Json::object(), [&](CommandReply r) {
      ++replies;
      got = std::move(r);
    });
    table.wait_idle();  // must not wait for the job that never started
    if (replies != 1 || ran) return 11;
    if (got.ok || got.error != "Scan failed: failed to spawn thread") return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// Ten jobs go to each mode: odd i to "a", even i to "b". The short sleeps make it likely that work
// is still queued when wait_idle is called. The reply count is read with no further wait, so going
// idle must include delivering the replies, not just finishing the jobs.
TEST(CommandTable, WaitIdleWaitsForEveryQueuedJob) {
  CommandTable table(2);
  std::atomic<int> done{0};
  table.add("a", CommandMode::kAsync, constant_job([&] {
              std::this_thread::sleep_for(5ms);
              ++done;
              return CommandReply::success();
            }));
  table.add("b", CommandMode::kBlocking, constant_job([&] {
              std::this_thread::sleep_for(5ms);
              ++done;
              return CommandReply::success();
            }));
  Replies replies;
  for (int i = 0; i < 20; ++i) table.dispatch(i % 2 ? "a" : "b", Json::object(), replies.sink("x"));
  table.wait_idle();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(replies.count("x"), 20u);
}

// ---- Typed argument conversion ----

const std::string kPrefix = "invalid args `k` for command `cmd`: ";

// One row of a conversion table: either the value, or the error after the common prefix.
template <class T, class V>
void expect_converted(const Result<T>& got, const V& value, const std::string& error) {
  // An empty error means the row expects success. A failed ASSERT leaves only this helper, so *got
  // is not read on an error result and the caller's loop still goes on to its next row.
  if (error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, value);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kPrefix + error);
  }
}

// Absent and null both succeed with no value, which differs from the "zero" row, where the
// optional holds 0.
TEST(ArgOptionalU64, AbsentNullOrUnsignedOnly) {
  struct Case {
    const char* label;
    Json args;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // The largest value, 2^64 - 1, fits neither a signed 64-bit integer nor a double exactly, so
  // these rows catch a detour through either. A negative integer is an "invalid value"; other
  // kinds of JSON value are an "invalid type".
  const Case cases[] = {
      {"absent", Json::object(), std::nullopt, ""},
      {"null", {{"k", nullptr}}, std::nullopt, ""},
      {"zero", {{"k", 0}}, 0, ""},
      {"largest",
       {{"k", std::numeric_limits<std::uint64_t>::max()}},
       std::numeric_limits<std::uint64_t>::max(),
       ""},
      {"read from page text", Json::parse(R"({"k": 18446744073709551615})"),
       std::numeric_limits<std::uint64_t>::max(), ""},
      {"negative", {{"k", -1}}, std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"fraction", {{"k", 1.5}}, std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {"text", {{"k", "5"}}, std::nullopt, "invalid type: string \"5\", expected u64"},
      {"boolean", {{"k", true}}, std::nullopt, "invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = arg_optional_u64(c.args, "k", "cmd");
    expect_converted(got, c.value, c.error);
  }
}

// The list is required, unlike the optional number above: missing and null are both errors, each
// with its own text.
TEST(ArgStringList, ListOfTextOnly) {
  struct Case {
    const char* label;
    Json args;
    std::vector<std::string> value;
    std::string error;
  };
  // Order and duplicates are kept, and an empty list is valid. One wrong element refuses the whole
  // list and is named by its zero-based index: 3 in ["/a", 3] is at index 1.
  const Case cases[] = {
      {"empty list", {{"k", Json::array()}}, {}, ""},
      {"in order", {{"k", {"/b", "/a", "/b"}}}, {"/b", "/a", "/b"}, ""},
      {"missing", Json::object(), {}, "missing field `k`"},
      {"null", {{"k", nullptr}}, {}, "invalid type: null, expected a sequence"},
      {"single text", {{"k", "/a"}}, {}, "invalid type: string \"/a\", expected a sequence"},
      {"number inside",
       {{"k", Json::array({"/a", 3})}},
       {},
       "invalid type: integer `3`, expected a string at index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = arg_string_list(c.args, "k", "cmd");
    expect_converted(got, c.value, c.error);
  }
}

// The full table the page sees, no more: the core commands of the bridge's contract.
TEST(CoreCommands, RegistersTheContractsCoreCommands) {
  CommandTable table(1);
  register_core_commands(table, AppHandle{});
  std::vector<std::string> expected(bridge::kCoreCommands.begin(), bridge::kCoreCommands.end());
  // names() is expected in sorted order, so the contract's list is sorted to match. Comparing
  // whole vectors catches a missing command as well as an extra one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(table.names(), expected);
}

// Every argument of a core command goes by the contract's name: given each one of the wrong type,
// a command refuses, naming one of them, before anything runs. A command that read a name of its
// own would miss them and run, or ask for its own name.
TEST(CoreCommands, ReadTheContractsArgumentNames) {
  halvorn::testing::Sandbox sandbox;
  CommandTable table(1);
  register_core_commands(table, AppHandle{});
  // The contract lists command and argument pairs in one flat table; this groups the argument
  // names by command.
  std::map<std::string, std::vector<std::string>> args_of;
  for (const auto& a : bridge::kCommandArgs) args_of[std::string(a.command)].emplace_back(a.arg);
  for (const std::string_view command : bridge::kCoreCommands) {
    const auto it = args_of.find(std::string(command));
    // A command without arguments has nothing to refuse and would really run, so it is skipped.
    if (it == args_of.end()) continue;
    SCOPED_TRACE(std::string(command));
    Json args = Json::object();
    // An object is neither a number, a text nor a list.
    for (const auto& name : it->second) args[name] = Json{{"not", "this"}};
    std::vector<CommandReply> replies;
    table.dispatch(std::string(command), args, [&](CommandReply r) { replies.push_back(r); });
    table.wait_idle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    // One match is enough, because a command may stop at the first bad argument and the contract
    // does not say which it reads first.
    const bool names_one = std::any_of(it->second.begin(), it->second.end(), [&](const auto& n) {
      return replies[0].error.find("invalid args `" + n + "` for command `" + std::string(command) +
                                   "`") != std::string::npos;
    });
    EXPECT_TRUE(names_one) << replies[0].error;
  }
}

}  // namespace
}  // namespace halvorn
