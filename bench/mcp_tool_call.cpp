// One tools/call round trip through the `Tavrin mcp` mode over its standard streams (framing, admission
// queue, worker, result rendering), beside the same call run in process through the same tool-call step,
// in one run. Compare the "x_in_process" ratio between runs, not the absolute figures.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "mcp/tool_call.hpp"

namespace {

using nlohmann::json;


std::filesystem::path own_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// `Tavrin mcp` with pipes on its standard streams, for the whole benchmark.
class McpChild {
 public:
  McpChild() {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string program = (own_folder() / "Tavrin").string();
    ::setenv("TAVRIN_PROFILE_KEY", "bench-user", 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), "mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~McpChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
  }
  bool send(const json& message) {
    const std::string line = message.dump() + "\n";
    return ::write(to_child_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  std::optional<json> receive() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        return message;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

const json kArguments = json::object();

void BM_ToolCallInProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto outcome = tavrin::run_current_thread(
        tavrin::mcp::execute_tool_call(tavrin::mcp::ToolEnv{}, "cua.permissions", kArguments, std::nullopt));
    if (!outcome) state.SkipWithError(outcome.error().what().c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_ToolCallThroughMcpMode(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  McpChild child;
  if (!child.send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}}) ||
      !child.receive()) {
    state.SkipWithError("the mcp mode did not start");
    return;
  }
  (void)child.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  std::int64_t id = 1;
  for (auto _ : state) {
    json call = {{"jsonrpc", "2.0"},
                 {"id", id++},
                 {"method", "tools/call"},
                 {"params", {{"name", "cua.permissions"}, {"arguments", kArguments}}}};
    if (!child.send(call)) {
      state.SkipWithError("write failed");
      break;
    }
    std::optional<json> answer = child.receive();
    if (!answer || !answer->contains("result")) {
      state.SkipWithError("no result");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_ToolCallInProcess)->UseRealTime();
BENCHMARK(BM_ToolCallThroughMcpMode)->UseRealTime();

// Prints the ratio of the two rows as "x_in_process" after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double ns = run.GetAdjustedRealTime();
      if (run.benchmark_name().starts_with("BM_ToolCallInProcess")) in_process_ = ns;
      if (run.benchmark_name().starts_with("BM_ToolCallThroughMcpMode")) through_mode_ = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (in_process_ > 0 && through_mode_ > 0) {
      std::printf("tools/call through the mcp mode: %.1f x_in_process\n", through_mode_ / in_process_);
    }
  }

 private:
  double in_process_ = 0;
  double through_mode_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
