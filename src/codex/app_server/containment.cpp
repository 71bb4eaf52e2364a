#include "codex/app_server/containment.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <deque>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_optional.hpp"
#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/process_query.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_command.hpp"
#include "platform/system.hpp"

namespace tavrin::codex {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
namespace containment_impl {

std::optional<uint64_t> optional_unsigned(const nlohmann::json& object, const char* key, uint64_t max) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    throw std::invalid_argument(std::string("invalid type for `") + key + "`, expected an unsigned integer");
  }
  const uint64_t value = it->get<uint64_t>();
  if (value > max) throw std::invalid_argument(std::string("`") + key + "` is out of range");
  return value;
}

// The input queue between the two relay tasks; both run on one thread, so only the wake-ups are shared.
struct ChunkQueue {
  std::deque<std::vector<char>> items;
  bool closed = false;
  AsyncEvent room;
  AsyncEvent data;
};

using Descriptor = asio::posix::stream_descriptor;
using RelayOutcome = std::optional<std::string>;

Task<RelayOutcome> read_native_input(Descriptor& input, ChunkQueue& queue, std::chrono::milliseconds stall) {
  std::vector<char> buffer(kGuardChunkBytes);
  for (;;) {
    auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return ec.message();
    while (queue.items.size() >= kGuardQueueChunks && !queue.closed) {
      auto room = queue.room.wait();
      Status waited = co_await with_timeout(std::move(room), stall);
      if (!waited) co_return std::string("native input queue is stalled");
    }
    if (queue.closed) co_return std::string("native input queue is stalled");
    queue.items.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    queue.data.set();
  }
}

Task<RelayOutcome> write_native_input(Descriptor& output, ChunkQueue& queue) {
  for (;;) {
    if (!queue.items.empty()) {
      std::vector<char> chunk = std::move(queue.items.front());
      queue.items.pop_front();
      queue.room.set();
      auto [ec, written] = co_await asio::async_write(output, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec) co_return ec.message();
      continue;
    }
    if (queue.closed) {
      boost::system::error_code ignored;
      output.close(ignored);
      co_return std::nullopt;
    }
    auto data = queue.data.wait();
    Status woken = co_await std::move(data);
    if (!woken) co_return woken.error().what();
  }
}

// The first of the three endings of a guard run wins; the others are stopped afterwards.
struct FirstEnding {
  std::optional<RelayOutcome> outcome;
  AsyncEvent done;
  void record(RelayOutcome value) {
    if (outcome) return;
    outcome = std::move(value);
    done.set();
  }
};

Task<void> watch_relay(Task<RelayOutcome> relay, std::shared_ptr<FirstEnding> ending, std::string failure_prefix) {
  try {
    RelayOutcome outcome = co_await std::move(relay);
    ending->record(std::move(outcome));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    ending->record(failure_prefix + e.what());
  } catch (const std::exception& e) {
    ending->record(failure_prefix + e.what());
  }
}

Task<void> watch_runtime_exit(platform::OwnedProcessTree& tree, std::chrono::milliseconds poll,
                              std::shared_ptr<FirstEnding> ending) {
  auto exited = co_await platform::wait_owned_child_exit(tree, poll);
  if (!exited) {
    ending->record("wait for native runtime: " + exited.error().what());
  } else {
    ending->record(std::nullopt);
  }
}

Status write_or(const fs::path& root, const Receipt& receipt, Error otherwise) {
  TAVRIN_RETURN_IF_ERROR(write_runtime_receipt(root, receipt));
  return fail(std::move(otherwise));
}

// Whether a generation is confirmed gone, or the keeper of its tree is still ending it (its guard gone):
// then nothing is written yet, and the caller may wait for the keeper and look again.
struct Confirmation {
  bool confirmed = false;
  std::optional<platform::RecordedProcess> ending_keeper = {};
};
// A gone guard's receipt, once its tree's record is read: whether the tree is proven gone. The receipt is
// corrected to what is known; a keeper still running is left to finish unless `last_look`, when it counts
// as still running.
Result<Confirmation> confirm_tree_gone(const fs::path& root, Receipt receipt, bool last_look);
Result<Confirmation> check_cleanup(const fs::path& root, std::string_view generation, bool last_look);

}  // namespace containment_impl
}  // namespace

bool is_runtime_generation(std::string_view generation) {
  if (generation.size() == 32) return is_hex_id(generation, 32);
  if (generation.size() == 36) return is_uuid(generation);
  if (generation.size() == 38) {
    return generation.front() == '{' && generation.back() == '}' && is_uuid(generation.substr(1, 36));
  }
  if (generation.size() == 45) return generation.starts_with("urn:uuid:") && is_uuid(generation.substr(9));
  return false;
}

Result<fs::path> runtime_receipt_path(const fs::path& root, std::string_view generation) {
  if (!is_runtime_generation(generation)) return fail("invalid runtime generation");
  return root / "runtime-generations" / (std::string(generation) + ".json");
}

std::string encode_runtime_receipt(const Receipt& receipt) {
  nlohmann::ordered_json out;
  out["generation"] = receipt.generation;
  out["status"] = receipt.status;
  out["guard_pid"] = value_or_null(receipt.guard_pid);
  out["native_pid"] = value_or_null(receipt.native_pid);
  out["error"] = value_or_null(receipt.error);
  out["boot"] = nullptr;
  out["guard_started"] = value_or_null(receipt.guard_started);
  if (!receipt.ended.empty()) {
    nlohmann::ordered_json ended = nlohmann::ordered_json::array();
    for (const auto& process : receipt.ended) ended.push_back({{"pid", process.pid}, {"name", process.name}});
    out["ended"] = std::move(ended);
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Receipt> decode_runtime_receipt(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error().what());
  const nlohmann::json& object = *parsed;
  try {
    if (!object.is_object()) return fail("invalid type, expected a receipt object");
    for (const char* key : {"generation", "status"}) {
      if (!object.contains(key)) return fail(std::string("missing field `") + key + "`");
      if (!object[key].is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
    }
    Receipt receipt{.generation = object["generation"].get<std::string>(), .status = object["status"].get<std::string>()};
    if (auto pid = containment_impl::optional_unsigned(object, "guard_pid", UINT32_MAX)) {
      receipt.guard_pid = static_cast<uint32_t>(*pid);
    }
    if (auto pid = containment_impl::optional_unsigned(object, "native_pid", UINT32_MAX)) {
      receipt.native_pid = static_cast<uint32_t>(*pid);
    }
    receipt.guard_started = containment_impl::optional_unsigned(object, "guard_started", UINT64_MAX);
    if (auto it = object.find("ended"); it != object.end() && it->is_array()) {
      for (const auto& process : *it) {
        if (!process.is_object() || !process.contains("pid") || !process["pid"].is_number_integer()) continue;
        receipt.ended.push_back({process["pid"].get<pid_t>(), process.value("name", std::string())});
      }
    }
    if (auto it = object.find("error"); it != object.end() && !it->is_null()) {
      if (!it->is_string()) return fail("invalid type for `error`, expected a string");
      receipt.error = it->get<std::string>();
    }
    return receipt;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status write_runtime_receipt(const fs::path& root, const Receipt& receipt) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, runtime_receipt_path(root, receipt.generation));
  const std::string bytes = encode_runtime_receipt(receipt);
  if (auto written = database::storage::write_private_file(path, bytes); !written) return fail(written.error().what());
  return {};
}

Status finish_runtime_receipt(const fs::path& root, Receipt receipt, const std::optional<std::string>& cleanup_error,
                              const std::optional<std::string>& run_error) {
  if (!cleanup_error) {
    receipt.status = "stopped";
    receipt.error = run_error;
    return write_runtime_receipt(root, receipt);
  }
  receipt.status = "unknown";
  receipt.error = "native cleanup failed: " + *cleanup_error;
  TAVRIN_RETURN_IF_ERROR(write_runtime_receipt(root, receipt));
  return fail(*cleanup_error);
}

bool guard_process_gone(const Receipt& receipt) {
  if (!receipt.guard_pid) return false;
  auto snapshot = platform::query_process(static_cast<pid_t>(*receipt.guard_pid));
  // A process that exists but cannot be looked at may still be the guard.
  if (!snapshot) return false;
  if (!*snapshot) return true;
  if ((*snapshot)->exited) return true;
  return receipt.guard_started && (*snapshot)->start_time != *receipt.guard_started;
}

namespace {
namespace containment_impl {

Result<Confirmation> check_cleanup(const fs::path& root, std::string_view generation, bool last_look) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, runtime_receipt_path(root, generation));
  auto text = read_state_file(path, 1 << 20);
  if (!text) {
    if (is_not_found(text.error())) return Confirmation{};
    return fail("read runtime cleanup receipt: " + text.error().message());
  }
  auto receipt = decode_runtime_receipt(*text);
  if (!receipt) return fail("decode runtime cleanup receipt: " + receipt.error().what());
  if (receipt->generation != generation) return fail("runtime receipt generation mismatch");
  if (receipt->status == "stopped") return Confirmation{.confirmed = true};
  if (receipt->status == "pending" || receipt->status == "running" || receipt->status == "unknown") {
    if (!guard_process_gone(*receipt)) return Confirmation{};
    return confirm_tree_gone(root, std::move(*receipt), last_look);
  }
  return fail("invalid runtime cleanup receipt state");
}

// Completes once the process ends or `limit` passes, without holding the thread it runs on.
Task<void> readable(Descriptor& pidfd) {
  co_await pidfd.async_wait(Descriptor::wait_read, asio::use_awaitable);
}

Task<void> await_keeper_end(const platform::RecordedProcess& keeper, std::chrono::milliseconds limit) {
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, keeper.pid, 0)));
  // Checked after the open: the descriptor holds the keeper itself, not a process that took its id.
  if (!pidfd || platform::recorded_process(keeper.pid) != keeper) co_return;
  Descriptor watched(co_await asio::this_coro::executor, pidfd.release());
  Status waited = co_await with_timeout(readable(watched), limit);
  ignore_error(std::move(waited), "the record is read again whatever ended the wait");
}

}  // namespace containment_impl
}  // namespace

Result<bool> runtime_cleanup_confirmed(const fs::path& root, std::string_view generation) {
  TAVRIN_ASSIGN_OR_RETURN(containment_impl::Confirmation confirmation,
                          containment_impl::check_cleanup(root, generation, false));
  return confirmation.confirmed;
}

Task<Result<bool>> await_runtime_cleanup_confirmed(fs::path root, std::string generation,
                                                   std::chrono::milliseconds keeper_wait) {
  using namespace containment_impl;
  TAVRIN_CO_ASSIGN_OR_RETURN(Confirmation first, check_cleanup(root, generation, false));
  if (!first.ending_keeper) co_return first.confirmed;
  co_await await_keeper_end(*first.ending_keeper, keeper_wait);
  TAVRIN_CO_ASSIGN_OR_RETURN(Confirmation last, check_cleanup(root, generation, true));
  co_return last.confirmed;
}

Result<fs::path> runtime_tree_record_path(const fs::path& root, std::string_view generation) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, runtime_receipt_path(root, generation));
  return path.replace_extension(".tree");
}

std::optional<std::string> describe_generation_end(const Receipt& receipt) {
  std::string text;
  if (!receipt.ended.empty()) text = " ended: " + platform::describe_survivors(receipt.ended);
  if (receipt.status == "unknown" && receipt.error) text += (text.empty() ? " " : "; ") + *receipt.error;
  if (text.empty()) return std::nullopt;
  return "runtime generation " + receipt.generation + text;
}

std::optional<std::string> generation_end_note(const fs::path& root, std::string_view generation) {
  auto path = runtime_receipt_path(root, generation);
  if (!path) return std::nullopt;
  auto text = read_state_file(*path, 1 << 20);
  if (!text) return std::nullopt;
  auto receipt = decode_runtime_receipt(*text);
  if (!receipt) return std::nullopt;
  return describe_generation_end(*receipt);
}

std::vector<std::string> sweep_runtime_generations(const fs::path& root) {
  std::vector<std::string> notes;
  std::error_code ec;
  fs::directory_iterator it(root / "runtime-generations", ec);
  // Stepped with an error code: a read that fails part-way ends the sweep as one that cannot start.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (entry.path().extension() != ".tree") continue;
    const std::string generation = entry.path().stem().string();
    if (!is_runtime_generation(generation)) continue;
    auto swept = platform::sweep_tree_record(entry.path());
    if (!swept) {
      notes.push_back("runtime generation " + generation + ": " + swept.error().what());
      continue;
    }
    if (swept->keeper_running) continue;
    auto text = read_state_file(root / "runtime-generations" / (generation + ".json"), 1 << 20);
    auto receipt = text ? decode_runtime_receipt(*text) : Result<Receipt>(fail("no receipt"));
    if (receipt && receipt->status != "stopped" && guard_process_gone(*receipt)) {
      receipt->ended.insert(receipt->ended.end(), swept->ended.begin(), swept->ended.end());
      if (swept->left.empty()) {
        receipt->status = "stopped";
        receipt->error = "the runtime guard ended before its receipt; the next start ended what was left";
      } else {
        receipt->status = "unknown";
        receipt->error = "native cleanup failed: still running: " + platform::describe_survivors(swept->left);
      }
      (void)write_runtime_receipt(root, *receipt);
    }
    if (!swept->ended.empty()) {
      notes.push_back("runtime generation " + generation + " left processes running; ended at start-up: " +
                      platform::describe_survivors(swept->ended));
    }
    if (!swept->left.empty()) {
      notes.push_back("runtime generation " + generation + " left processes that could not be ended: " +
                      platform::describe_survivors(swept->left));
    }
  }
  return notes;
}

namespace {
namespace containment_impl {

Result<Confirmation> confirm_tree_gone(const fs::path& root, Receipt receipt, bool last_look) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path file, runtime_tree_record_path(root, receipt.generation));
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // No runtime was started, or its tree was never written down (nothing can prove it gone).
    if (!receipt.native_pid) return Confirmation{.confirmed = true};
    if (receipt.status != "unknown") {
      receipt.status = "unknown";
      receipt.error = "native cleanup failed: the runtime guard is gone and no record of the runtime's tree is left";
      TAVRIN_RETURN_IF_ERROR(write_runtime_receipt(root, receipt));
    }
    return Confirmation{};
  }
  auto record = platform::read_tree_record(file);
  if (!record) return fail(record.error());
  if (!last_look && !record->ended && record->keeper && platform::recorded_process(record->keeper->pid) == record->keeper) {
    return Confirmation{.ending_keeper = record->keeper};
  }
  std::vector<platform::TreeSurvivor> running;
  if (!record->ended) {
    if (record->keeper && platform::recorded_process(record->keeper->pid) == record->keeper) {
      running.push_back({record->keeper->pid, "keeper"});
    }
    for (const auto& member : record->members) {
      if (platform::recorded_process(member.pid) == member) {
        running.push_back({member.pid, fs::path(member.exe).filename().string()});
      }
    }
  }
  if (running.empty()) {
    receipt.status = "stopped";
    receipt.error = "the runtime guard ended before its receipt; its keeper ended the runtime's tree";
    if (receipt.ended.empty()) receipt.ended = record->gone;
    TAVRIN_RETURN_IF_ERROR(write_runtime_receipt(root, receipt));
    return Confirmation{.confirmed = true};
  }
  receipt.status = "unknown";
  receipt.error = "native cleanup failed: the runtime guard is gone; still running: " + platform::describe_survivors(running);
  TAVRIN_RETURN_IF_ERROR(write_runtime_receipt(root, receipt));
  return Confirmation{};
}

}  // namespace containment_impl
}  // namespace

Result<fs::path> own_executable_path() {
  auto path = platform::executable_for_child();
  if (!path) return fail("could not resolve our own path: " + path.error().what());
  return *path;
}

std::vector<std::string> withheld_computer_tool_names(bool computer_tools_offered,
                                                      const std::vector<std::string>& computer_tool_names) {
  if (computer_tools_offered) return {};
  return computer_tool_names;
}

Result<platform::ProcessOptions> build_runtime_guard_command(platform::ProcessOptions runtime,
                                                             const fs::path& receipt_root, const std::string& generation) {
  TAVRIN_RETURN_IF_ERROR(write_runtime_receipt(receipt_root, Receipt{.generation = generation, .status = "pending"}));
  auto self = platform::executable_for_child();
  if (!self) return fail("resolve runtime guard: " + self.error().what());
  platform::ProcessOptions guard{.program = *self};
  guard.args = {"--tavrin-runtime-guard", receipt_root.string(), generation, runtime.program.string()};
  guard.args.insert(guard.args.end(), runtime.args.begin(), runtime.args.end());
  guard.cwd = std::move(runtime.cwd);
  guard.env = std::move(runtime.env);
  guard.stdin_mode = guard.stdout_mode = guard.stderr_mode = platform::Stdio::pipe;
  return guard;
}

Result<platform::ChildProcess> spawn_runtime_guard(platform::ProcessOptions guard) {
  TAVRIN_ASSIGN_OR_RETURN(platform::SpawnLockHold hold, platform::take_process_spawn_lock());
  TAVRIN_RETURN_IF_ERROR(platform::check_sidecar_spawn_allowed());
  guard.breakaway = true;
  if (!platform::app_job_limits()) {
    auto child = platform::spawn_process(guard);
    if (!child) return fail("spawn runtime guard: " + child.error().what());
    return child;
  }
  TAVRIN_RETURN_IF_ERROR(platform::set_app_job_limits(platform::kJobLimitKillOnJobClose | platform::kJobLimitBreakawayOk,
                                                      "runtime guard breakaway"));
  auto child = platform::spawn_process(guard);
  if (auto restored = platform::set_app_job_limits(platform::kJobLimitKillOnJobClose, "restore runtime containment");
      !restored) {
    // Dropping the started guard closes its input, which ends its run.
    return fail(restored.error());
  }
  if (!child) return fail("spawn runtime guard: " + child.error().what());
  return child;
}

Task<Status> run_runtime_guard(fs::path receipt_root, std::string generation, fs::path program,
                               std::vector<std::string> args, GuardIo io) {
  using namespace containment_impl;
  Receipt receipt{.generation = generation, .status = "running", .guard_pid = static_cast<uint32_t>(::getpid())};
  if (auto started = platform::own_process_start_time()) receipt.guard_started = *started;
  TAVRIN_CO_RETURN_IF_ERROR(write_runtime_receipt(receipt_root, receipt));

  auto command = platform::runtime_command(program);
  if (!command) {
    receipt.status = "stopped";
    receipt.error = command.error().what();
    co_return write_or(receipt_root, receipt, command.error());
  }
  command->args = std::move(args);
  command->stdin_mode = platform::Stdio::pipe;
  command->stdout_mode = platform::Stdio::inherit;
  command->stderr_mode = platform::Stdio::inherit;
  if (io.keeper) {
    auto record = runtime_tree_record_path(receipt_root, generation);
    if (record) io.keeper->record = *record;
  }
  auto spawned = io.keeper ? platform::spawn_guarded_in_job(std::move(*command), *io.keeper)
                           : platform::spawn_in_job(std::move(*command));
  if (!spawned) {
    receipt.status = "stopped";
    receipt.error = spawned.error().what();
    co_return write_or(receipt_root, receipt, spawned.error());
  }
  platform::OwnedProcessTree tree = std::move(*spawned);
  const platform::OwnedTreeStopLimits stop_limits{.descendants = io.timings.descendants_limit,
                                                  .child = io.timings.child_limit,
                                                  .poll = io.timings.exit_poll,
                                                  .whole_subtree = io.keeps_subtree};

  Receipt with_pid = receipt;
  with_pid.native_pid = static_cast<uint32_t>(tree.guarded_pid.value_or(tree.child->pid()));
  if (auto written = write_runtime_receipt(receipt_root, with_pid); !written) {
    Status stopped = co_await platform::stop_owned_process_tree(tree, stop_limits);
    if (!stopped) co_return fail(written.error().what() + "; cleanup failed: " + stopped.error().what());
    co_return written;
  }
  receipt = std::move(with_pid);
  if (!tree.stdin_pipe) co_return fail("native runtime stdin unavailable");

  const auto executor = co_await asio::this_coro::executor;
  const int input_fd = ::dup(io.input_fd);
  if (input_fd < 0) co_return fail(errno_error("relay guard input", errno));
  Descriptor input(executor, input_fd);
  Descriptor runtime_input(executor, tree.stdin_pipe.release());
  ChunkQueue queue;
  auto ending = std::make_shared<FirstEnding>();

  TaskHandle exit_watch = spawn_with_handle(executor, watch_runtime_exit(tree, io.timings.exit_poll, ending),
                                            "native runtime exit");
  TaskHandle reader = spawn_with_handle(
      executor, watch_relay(read_native_input(input, queue, io.timings.queue_stall), ending, "native input reader failed: "),
      "native input reader");
  TaskHandle writer = spawn_with_handle(
      executor, watch_relay(write_native_input(runtime_input, queue), ending, "native input writer failed: "),
      "native input writer");

  auto first = ending->done.wait();
  (void)co_await std::move(first);
  const RelayOutcome run_error = ending->outcome.value_or(std::nullopt);

  for (const TaskHandle* task : {&exit_watch, &reader, &writer}) task->abort();
  for (const TaskHandle* task : {&exit_watch, &reader, &writer}) {
    auto joined = task->join();
    co_await std::move(joined);
  }
  queue.closed = true;
  boost::system::error_code ignored;
  input.close(ignored);
  runtime_input.close(ignored);

  // The receipt names what the stop ended: the runtime and everything below it.
  platform::TreeStopReport stopped = co_await platform::stop_owned_process_tree_naming(tree, stop_limits);
  receipt.ended = std::move(stopped.ended);
  std::optional<std::string> cleanup_error;
  if (!stopped.status) cleanup_error = stopped.status.error().what();
  co_return finish_runtime_receipt(receipt_root, receipt, cleanup_error, run_error);
}

bool record_guard_exception(const fs::path& root, const std::string& generation, std::string_view failure) {
  const auto own_pid = static_cast<uint32_t>(::getpid());
  const Result<uint64_t> started = platform::own_process_start_time();
  const std::optional<uint64_t> own_start = started ? std::optional<uint64_t>(*started) : std::nullopt;
  std::optional<Receipt> written;
  if (auto path = runtime_receipt_path(root, generation)) {
    if (auto text = read_state_file(*path, 1 << 20)) {
      if (auto receipt = decode_runtime_receipt(*text)) written = std::move(*receipt);
    }
  }
  const bool ours = written && written->generation == generation && written->guard_pid == own_pid &&
                    (!written->guard_started || !own_start || written->guard_started == own_start);
  if (!ours) {
    Receipt receipt{.generation = generation, .status = "stopped", .guard_pid = own_pid,
                    .error = "guard executor could not start: " + std::string(failure)};
    receipt.guard_started = own_start;
    (void)write_runtime_receipt(root, receipt);
    return false;
  }
  // "stopped" would confirm a runtime that may still be ending; what is known is left to the check.
  if (written->native_pid && written->status == "running") {
    written->status = "unknown";
    written->error = "native cleanup failed: " + std::string(failure);
    (void)write_runtime_receipt(root, *written);
  }
  return true;
}

int run_runtime_guard_executor(std::span<const std::string> args) {
  if (args.size() < 3) return 2;
  if (!is_runtime_generation(args[1])) return 2;
  // A runtime that stopped reading must show up as a write error, not end the guard by signal.
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = args[0];
  std::vector<std::string> runtime_args(args.begin() + 3, args.end());
  // Whatever the runtime's commands leave behind, in sessions of their own or orphaned, is reparented here
  // and ended with the runtime; the keeper below ends it all when this guard is killed outright.
  GuardIo io;
  io.keeps_subtree = static_cast<bool>(platform::become_child_subreaper());
  if (auto self = platform::executable_for_child()) {
    io.keeper = platform::ProcessGuard{.program = *self,
                                       .timings = {.eof_drain = io.timings.descendants_limit,
                                                   .reap = io.timings.descendants_limit,
                                                   .poll = io.timings.exit_poll},
                                       .keeper = true};
  }
  Status result;
  try {
    result = run_current_thread(run_runtime_guard(root, args[1], args[2], std::move(runtime_args), io));
  } catch (const std::exception& e) {
    if (record_guard_exception(root, args[1], e.what())) {
      print_stderr_line(std::string("runtime guard: ") + e.what());
    } else {
      print_stderr_line(std::string("runtime guard could not start: ") + e.what());
    }
    return 1;
  }
  if (!result) {
    print_stderr_line("runtime guard: " + result.error().what());
    return 1;
  }
  return 0;
}

}  // namespace tavrin::codex
