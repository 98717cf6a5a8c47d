#pragma once
// The command table: named commands with a JSON argument object, each producing exactly one
// reply (a JSON value or one error text). Argument conversion happens on the caller's thread
// before anything runs; the work then runs inline (synchronous commands), on the task pool
// (asynchronous commands) or on the pool for blocking work (long scans). Implemented in
// core/commands/ (the table, the argument readers, the registration of every subsystem's commands).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/app.h"
#include "halvorn/result.h"

namespace halvorn {

struct CommandReply {
  bool ok = true;
  OrderedJson value;  // null when the command produces nothing
  std::string error;  // set when !ok

  static CommandReply success(OrderedJson v = nullptr) { return {true, std::move(v), {}}; }
  static CommandReply failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

using ReplyFn = std::function<void(CommandReply)>;

enum class CommandMode { kSync, kAsync, kBlocking };

// The work of one call, made after its arguments were converted.
using Job = std::function<CommandReply()>;
// Converts the arguments (an error text on failure: nothing runs) and returns the job.
using PrepareFn = std::function<Result<Job>(const Json& args)>;

class TaskPools;

class CommandTable {
 public:
  // async_threads: workers of the task pool. Blocking work gets a thread per running task.
  explicit CommandTable(unsigned async_threads = 4);
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // failure_prefix: for kBlocking/kAsync, the reply when the job ends abnormally (an exception)
  // is failure_prefix followed by the failure's description.
  void add(std::string name, CommandMode mode, PrepareFn prepare, std::string failure_prefix = {});

  // Exactly one call of `reply` per dispatch: inline for synchronous commands and argument
  // errors, else from a worker thread when the job ends.
  void dispatch(const std::string& name, const Json& args, ReplyFn reply);

  bool has(const std::string& name) const;
  std::vector<std::string> names() const;

  // Blocks until every queued and running job has replied (for tests and orderly shutdown).
  void wait_idle();

  // Keeps `resource` (a subscription the commands rely on) until the table goes.
  void keep_alive(std::shared_ptr<void> resource) { kept_.push_back(std::move(resource)); }

 private:
  struct Entry {
    CommandMode mode;
    PrepareFn prepare;
    std::string failure_prefix;
  };
  std::map<std::string, Entry> table_;
  std::vector<std::shared_ptr<void>> kept_;  // outlives the pools: their jobs may still use it
  std::unique_ptr<TaskPools> pools_;
};

// Text of the reply to a command name that is not in the table.
std::string command_not_found_text(const std::string& name);

// ---- Typed argument conversion. No coercion: a boolean given as text is a wrong type. ----
// Failures read "invalid args `KEY` for command `NAME`: " followed by the reader's description.

Result<bool> arg_bool(const Json& args, const std::string& key, const std::string& command);
Result<std::string> arg_string(const Json& args, const std::string& key,
                               const std::string& command);
Result<std::optional<std::uint64_t>> arg_optional_u64(const Json& args, const std::string& key,
                                                      const std::string& command);
Result<std::vector<std::string>> arg_string_list(const Json& args, const std::string& key,
                                                 const std::string& command);
// Record ids (detections): whole numbers from 1 up.
Result<std::int64_t> arg_id(const Json& args, const std::string& key, const std::string& command);
Result<std::vector<std::int64_t>> arg_id_list(const Json& args, const std::string& key,
                                              const std::string& command);
// True when `args` has `key` with a value other than null.
bool has_arg(const Json& args, const std::string& key);

// Building blocks for a subsystem's own argument readers, so their errors read the same.
// The value under `key` when `args` is an object that has it, else null.
const Json* find_arg(const Json& args, const std::string& key);
// "invalid args `KEY` for command `NAME`: " followed by `why`.
Error invalid_arg(const std::string& key, const std::string& command, const std::string& why);
// "invalid type: <what the value is>, expected <expected>".
std::string wrong_type_text(const Json& value, const char* expected);

// Registers every core command in the table (scan, quarantine, probe, real-time switch).
void register_core_commands(CommandTable& table, const AppHandle& app);

}  // namespace halvorn
