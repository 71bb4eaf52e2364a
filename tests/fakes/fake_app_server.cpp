// A scripted stand-in for the agent runtime's app-server: a program of its own that reads JSON-RPC lines on
// standard input and writes lines on standard output, following a script of steps. Tests use it for what the
// real runtime will not do on demand (bad lines, unknown requests, late events, a closed pipe).
//
// The script is a JSON array in the file named by FAKE_APP_SERVER_SCRIPT; each step is one object:
//   {"expect": "initialize", "params": {...}, "result": {...}}   read a request (params: a subset to match),
//                                                                answer with the result (or "error": {...},
//                                                                or "reply": false for none; "echo": true
//                                                                answers with the request's params)
//   {"expect_notification": "initialized", "params": {...}}      read a notification
//   {"expect_answer": {"id": 0, "result": {...}}}                read our answer to a request we sent
//   {"send": {...}}                                              write the object as one line
//   {"raw": "text"}                                              write bytes as they are
//   {"raw_hex": "ff0a"}                                          write bytes given in hex
//   {"stderr": "text"}                                           write one line to standard error
//   {"expect_env": {"NAME": "value" or null}}                    check the environment
//   {"expect_args": ["app-server", ...]}                         check the arguments
//   {"spawn": ["sleep", "600"], "pid_file": "/path"}             start a child, write its pid
//   {"sleep_ms": 50}
//   {"wait_eof": true}                                           read until standard input ends
//   {"exit": 0}                                                  exit at once with the code
// After the last step the program waits for the end of its input and exits 0. A step that does not match
// writes "fake_app_server: step <n>: <why>" to standard error and exits 3. With FAKE_APP_SERVER_LOG every
// line read is appended to that file; with FAKE_APP_SERVER_PID_FILE the program writes its pid there first.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

// A test reads a pid file as soon as it exists, so it appears whole: written aside, then renamed.
void write_pid_file(const std::string& path, pid_t pid) {
  const std::string partial = path + ".partial";
  std::ofstream(partial) << pid << "\n";
  std::rename(partial.c_str(), path.c_str());
}

using nlohmann::json;

std::vector<std::string> g_args;
std::string g_pending;
std::FILE* g_log = nullptr;

[[noreturn]] void step_failed(std::size_t step, const std::string& why) {
  std::cerr << "fake_app_server: step " << step << ": " << why << std::endl;
  std::exit(3);
}

void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(4);  // the reader went away
    done += static_cast<std::size_t>(n);
  }
}

// The next line from standard input, without its line end; nothing at the end of input.
std::optional<std::string> read_line() {
  for (;;) {
    const auto newline = g_pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = g_pending.substr(0, newline);
      g_pending.erase(0, newline + 1);
      if (g_log != nullptr) {
        std::fprintf(g_log, "%s\n", line.c_str());
        std::fflush(g_log);
      }
      return line;
    }
    char buffer[8192];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    g_pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether every member of `expected` is in `actual` with the same value (objects compared member-wise).
bool matches(const json& expected, const json& actual) {
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      auto found = actual.find(it.key());
      if (found == actual.end() || !matches(it.value(), *found)) return false;
    }
    return true;
  }
  return expected == actual;
}

json read_message(std::size_t step) {
  auto line = read_line();
  if (!line) step_failed(step, "input ended");
  try {
    return json::parse(*line);
  } catch (const std::exception& e) {
    step_failed(step, "not JSON: " + *line);
  }
}

void run_step(std::size_t index, const json& step) {
  if (step.contains("expect")) {
    const json message = read_message(index);
    const std::string method = step["expect"].get<std::string>();
    if (!message.contains("id") || message.value("method", std::string()) != method) {
      step_failed(index, "expected request " + method + ", got " + message.dump());
    }
    if (step.contains("params") && !matches(step["params"], message.value("params", json()))) {
      step_failed(index, "params differ: " + message.dump());
    }
    if (!step.value("reply", true)) return;
    nlohmann::ordered_json answer;
    answer["id"] = message["id"];
    if (step.contains("error")) {
      answer["error"] = step["error"];
    } else if (step.value("echo", false)) {
      answer["result"] = message.value("params", json());
    } else {
      answer["result"] = step.value("result", json::object());
    }
    write_out(answer.dump() + "\n");
  } else if (step.contains("expect_notification")) {
    const json message = read_message(index);
    const std::string method = step["expect_notification"].get<std::string>();
    if (message.contains("id") || message.value("method", std::string()) != method) {
      step_failed(index, "expected notification " + method + ", got " + message.dump());
    }
    if (step.contains("params") && !matches(step["params"], message.value("params", json()))) {
      step_failed(index, "params differ: " + message.dump());
    }
  } else if (step.contains("expect_answer")) {
    const json message = read_message(index);
    if (message.contains("method") || !matches(step["expect_answer"], message)) {
      step_failed(index, "expected answer " + step["expect_answer"].dump() + ", got " + message.dump());
    }
  } else if (step.contains("send")) {
    write_out(step["send"].dump() + "\n");
  } else if (step.contains("raw")) {
    write_out(step["raw"].get<std::string>());
  } else if (step.contains("raw_hex")) {
    const std::string hex = step["raw_hex"].get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    write_out(bytes);
  } else if (step.contains("stderr")) {
    std::cerr << step["stderr"].get<std::string>() << std::endl;
  } else if (step.contains("expect_env")) {
    for (auto it = step["expect_env"].begin(); it != step["expect_env"].end(); ++it) {
      const char* value = std::getenv(it.key().c_str());
      if (it.value().is_null()) {
        if (value != nullptr) step_failed(index, it.key() + " is set");
      } else if (value == nullptr || it.value().get<std::string>() != value) {
        step_failed(index, it.key() + " is " + (value != nullptr ? std::string("\"") + value + "\"" : "unset"));
      }
    }
  } else if (step.contains("expect_args")) {
    if (json(g_args) != step["expect_args"]) step_failed(index, "arguments are " + json(g_args).dump());
  } else if (step.contains("spawn")) {
    std::vector<std::string> argv = step["spawn"].get<std::vector<std::string>>();
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
      step_failed(index, "could not start " + argv[0]);
    }
    write_pid_file(step["pid_file"].get<std::string>(), child);
  } else if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  } else if (step.contains("wait_eof")) {
    while (read_line()) {
    }
  } else if (step.contains("exit")) {
    std::exit(step["exit"].get<int>());
  } else {
    step_failed(index, "unknown step " + step.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
  if (const char* pid_file = std::getenv("FAKE_APP_SERVER_PID_FILE")) write_pid_file(pid_file, ::getpid());
  if (const char* log = std::getenv("FAKE_APP_SERVER_LOG")) g_log = std::fopen(log, "a");
  const char* script_path = std::getenv("FAKE_APP_SERVER_SCRIPT");
  if (script_path == nullptr) {
    std::cerr << "fake_app_server: FAKE_APP_SERVER_SCRIPT is not set" << std::endl;
    return 2;
  }
  json script;
  try {
    std::ifstream in(script_path);
    script = json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "fake_app_server: bad script: " << e.what() << std::endl;
    return 2;
  }
  for (std::size_t i = 0; i < script.size(); ++i) run_step(i, script[i]);
  while (read_line()) {
  }
  return 0;
}
