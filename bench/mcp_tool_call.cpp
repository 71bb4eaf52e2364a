// One tools/call round trip through the `Tavrin mcp` mode over its standard streams (framing, admission
// queue, worker, result rendering), beside the official MCP SDK's own stdio server answering a tool of the
// same size (bench/mcp_sdk_stdio_server.mjs) and the same call run in process, in one run: per-call p50 and
// p99, the ratios last. Compare the ratios between runs, not the absolute figures.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "percentiles.hpp"
#include "core/runtime.hpp"
#include "mcp/tool_call.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kWarmup = 200;
constexpr int kRounds = 3000;

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A stdio MCP server with pipes on its standard streams, for the whole row.
class StdioChild {
 public:
  explicit StdioChild(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~StdioChild() {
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
  // The handshake, then the client's initialized notice.
  bool initialize() {
    if (!send({{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}})) {
      return false;
    }
    std::optional<json> answer = receive();
    if (!answer || !answer->contains("result")) return false;
    return send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

struct Row {
  std::string name;
  std::vector<double> micros;
  std::string error;
};

// `call` runs once per sample; warm-up rounds first, then the measured ones.
Row measure(std::string name, const std::function<std::optional<std::string>()>& call) {
  Row row{.name = std::move(name), .micros = {}, .error = {}};
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (std::optional<std::string> error = call()) {
      row.error = *error;
      return row;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
    if (i >= kWarmup) row.micros.push_back(took.count());
  }
  return row;
}

Row through_server(std::string name, std::vector<std::string> argv) {
  StdioChild child(std::move(argv));
  if (!child.initialize()) return Row{.name = std::move(name), .micros = {}, .error = "the server did not start"};
  std::int64_t id = 1;
  return measure(std::move(name), [&]() -> std::optional<std::string> {
    json call = {{"jsonrpc", "2.0"},
                 {"id", id++},
                 {"method", "tools/call"},
                 {"params", {{"name", "cua.permissions"}, {"arguments", json::object()}}}};
    if (!child.send(call)) return "write failed";
    std::optional<json> answer = child.receive();
    if (!answer || !answer->contains("result")) return "no result: " + (answer ? answer->dump() : std::string("eof"));
    return std::nullopt;
  });
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("TAVRIN_PROFILE_KEY", "bench-user", 1);
  const fs::path sdk = fs::path(TAVRIN_SOURCE_DIR) / ".deps" / "mcp-sdk-1.32.3";
  ::setenv("MCP_SDK_ROOT", sdk.c_str(), 1);

  std::vector<Row> rows;
  rows.push_back(measure("in process", []() -> std::optional<std::string> {
    auto outcome = tavrin::run_current_thread(
        tavrin::mcp::run_tool_call(tavrin::mcp::ToolEnv{}, "cua.permissions", json::object(), std::nullopt));
    if (!outcome) return outcome.error().what();
    return std::nullopt;
  }));
  rows.push_back(through_server("Tavrin mcp", {(own_folder() / "Tavrin").string(), "mcp"}));
  rows.push_back(
      through_server("MCP SDK stdio server", {"node", (fs::path(TAVRIN_SOURCE_DIR) / "bench" / "mcp_sdk_stdio_server.mjs").string()}));

  std::printf("%-22s %10s %10s %10s  (microseconds per tools/call, %d rounds)\n", "row", "p50", "p99", "mean", kRounds);
  for (const Row& row : rows) {
    if (!row.error.empty()) {
      std::printf("%-22s error: %s\n", row.name.c_str(), row.error.c_str());
      continue;
    }
    const auto p = tavrin::bench::percentiles(row.micros);
    std::printf("%-22s %10.1f %10.1f %10.1f\n", row.name.c_str(), p.p50, p.p99, mean(row.micros));
  }
  const Row& ours = rows[1];
  const Row& sdk_row = rows[2];
  if (ours.error.empty() && sdk_row.error.empty()) {
    const auto a = tavrin::bench::percentiles(ours.micros);
    const auto b = tavrin::bench::percentiles(sdk_row.micros);
    std::printf("tools/call, Tavrin mcp / MCP SDK stdio server: p50 %.2fx, p99 %.2fx\n", a.p50 / b.p50, a.p99 / b.p99);
  }
  return 0;
}
