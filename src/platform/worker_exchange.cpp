#include "platform/worker_exchange.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/sanitizers.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {
namespace {

// Writes the whole input to the child and closes its standard input.
struct InputWriter {
  UniqueFd pipe;
  std::string_view input;
  std::optional<Error> error;
  bool panicked = false;

  void operator()() {
    try {
      // A child that exits without reading must fail the write (EPIPE), not signal this process.
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &block, nullptr);
      while (!input.empty()) {
        const ssize_t n = ::write(pipe.get(), input.data(), input.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno_error("write", errno);
          break;
        }
        input.remove_prefix(static_cast<size_t>(n));
      }
      if (error && error->code() == "errno:" + std::to_string(EPIPE)) {
        // Take the pending SIGPIPE so it dies with this thread instead of reaching the process.
        const timespec none{0, 0};
        (void)sigtimedwait(&block, nullptr, &none);
      }
      pipe.reset();
    } catch (...) {
      panicked = true;
    }
  }
};

// Reads the child's output up to one byte past the limit.
struct OutputReader {
  UniqueFd pipe;
  uint64_t limit = 0;
  std::atomic<bool>* over_limit = nullptr;
  std::string output;
  std::optional<Error> error;
  bool panicked = false;

  void operator()() {
    try {
      char buffer[65536];
      while (output.size() <= limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit + 1 - output.size()));
        const ssize_t n = ::read(pipe.get(), buffer, want);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno_error("read", errno);
          break;
        }
        if (n == 0) break;
        output.append(buffer, static_cast<size_t>(n));
      }
      pipe.reset();
      if (output.size() > limit) over_limit->store(true);
    } catch (...) {
      panicked = true;
    }
  }
};

void kill_and_reap(const ChildProcess& child) {
  (void)child.kill_group(SIGKILL);
  child.wait();
}

}  // namespace

std::string worker_exit_code_text(uint32_t exit_code) {
  if (exit_code & 0x80000000u) return fmt::format("exit code: 0x{:x}", exit_code);
  return fmt::format("exit code: {}", exit_code);
}

std::string worker_terminated_text(std::string_view label, uint32_t exit_code) {
  return fmt::format("{} extraction worker terminated unexpectedly ({})", label, worker_exit_code_text(exit_code));
}

Result<WorkerOutput> run_extraction_worker(const ExtractionWorkerSpec& spec, const std::filesystem::path& executable,
                                           std::string_view input, const std::vector<std::string>& further_args,
                                           const WorkerWatchLimits& limits) {
  ProcessOptions options;
  options.program = executable;
  options.args.push_back(spec.mode_flag);
  options.args.insert(options.args.end(), further_args.begin(), further_args.end());
  // The worker inherits nothing of this process's environment (it holds keys and account context);
  // the two Windows variables are passed on where they exist.
  options.env.emplace();
  for (const char* name : {"SystemRoot", "WINDIR"}) {
    if (const char* value = std::getenv(name)) options.env->emplace(name, value);
  }
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null;
  // A process the worker started (a parser made to run code) could leave the worker's group, outlive the
  // exchange and hold its pipes open, so the worker may start none. Address and thread sanitizer builds
  // reserve terabytes of shadow address space and run helper processes of their own (the leak checker's
  // tracer, the symbolizer), so only other builds get the cap and the ban.
  if (!kAddressSanitized && !kThreadSanitized) {
    options.address_space_limit = limits.address_space_bytes;
    options.no_child_processes = true;
  }

  auto spawned = spawn_process(options);
  if (!spawned) return fail(fmt::format("Start {} worker: {}", spec.label, spawned.error().what()));
  ChildProcess child = std::move(*spawned);

  auto job = contain_worker_process(child, spec.label);
  if (!job) {
    kill_and_reap(child);
    return fail(job.error().what());
  }

  std::atomic<bool> over_limit{false};
  InputWriter writer;
  writer.pipe = std::move(child.stdin_pipe());
  writer.input = input;
  OutputReader reader;
  reader.pipe = std::move(child.stdout_pipe());
  reader.limit = spec.output_limit;
  reader.over_limit = &over_limit;

  std::thread writer_thread;
  try {
    writer_thread = std::thread(std::ref(writer));
  } catch (const std::exception& e) {
    kill_and_reap(child);
    return fail(fmt::format("Start {} input writer: {}", spec.label, e.what()));
  }
  std::thread reader_thread;
  try {
    reader_thread = std::thread(std::ref(reader));
  } catch (const std::exception& e) {
    kill_and_reap(child);
    writer_thread.join();
    return fail(fmt::format("Start {} output reader: {}", spec.label, e.what()));
  }

  auto watched = watch_worker_process(child, *job, over_limit, spec.label, limits);
  // Once the child's group is gone the pipes hit their ends, which ends both threads. After a normal
  // exit the group is ended too, so nothing the worker left behind can hold a pipe open.
  if (watched) {
    (void)child.kill_group(SIGKILL);
  } else {
    kill_and_reap(child);
  }
  writer_thread.join();
  reader_thread.join();

  if (writer.panicked) return fail(spec.label + " input writer panicked");
  if (reader.panicked) return fail(spec.label + " output reader panicked");
  if (reader.error) return fail(fmt::format("Read {} worker: {}", spec.label, reader.error->what()));
  if (reader.output.size() > spec.output_limit) return fail(spec.label + " worker exceeded the output limit");
  if (!watched) return fail(watched.error().what());
  const uint32_t exit_code = *watched;
  if (auto failure = spec.failure(exit_code)) return fail(std::move(*failure));
  if (writer.error) return fail(fmt::format("Write {} worker: {}", spec.label, writer.error->what()));
  if (!spec.binary_output && !is_valid_utf8(reader.output)) return fail(spec.label + " worker returned invalid text");
  return WorkerOutput{exit_code, std::move(reader.output)};
}

}  // namespace tavrin::platform
