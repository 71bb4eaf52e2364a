// A test's reader of the desktop over AT-SPI through pyatspi, the way an assistive technology reads it:
// one python3 running pyatspi_reader.py, which answers a question a line. A test that waits for what an
// application shows looks many times; a python3 started for each look spent most of the wait loading the
// interpreter and pyatspi. Every answer is still read from the applications when asked.
//
// The reader starts with the first question and goes (killed and reaped) with this object; one that died
// or stopped answering is dropped, the question answered with none, and the next question starts another.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/run_program.hpp"

namespace tavrin::cua::computer::testing {

class PyatspiReader {
 public:
  // `env`: the whole environment of the reader (the desktop's display and buses).
  explicit PyatspiReader(std::map<std::string, std::string> env) : env_(std::move(env)) {}
  ~PyatspiReader() { stop(); }
  PyatspiReader(const PyatspiReader&) = delete;
  PyatspiReader& operator=(const PyatspiReader&) = delete;

  // The answer to `question` (see pyatspi_reader.py); none when the reader could not answer it, its
  // failure then in `last_failure()`.
  std::optional<nlohmann::json> ask(const nlohmann::json& question) {
    std::lock_guard lock(mutex_);
    if (!child_ && !start()) return std::nullopt;
    if (!send(question.dump() + "\n")) return drop("the reader did not take the question");
    auto line = test::read_line(child_->stdout_pipe().get(), pending_);
    if (!line) return drop("the reader did not answer: " + line.error().what());
    nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
    if (!reply.is_object()) return drop("the reader answered no JSON object: " + *line);
    if (reply.contains("error")) {
      failure_ = reply["error"].dump();
      return std::nullopt;
    }
    return reply;
  }

  // The process running now, when one is.
  std::optional<pid_t> pid() const {
    std::lock_guard lock(mutex_);
    return child_ ? std::optional<pid_t>(child_->pid()) : std::nullopt;
  }
  std::string last_failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  bool start() {
    const char* source = std::getenv("TAVRIN_SOURCE_DIR");
    platform::ProcessOptions options{.program = "/usr/bin/python3",
                                     .args = {std::string(source ? source : ".") + "/tests/cua/computer/pyatspi_reader.py"},
                                     .env = env_};
    options.stdin_mode = options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::null;
    options.death_signal = SIGKILL;
    auto child = platform::spawn_process(options);
    if (!child) {
      failure_ = "start python3: " + child.error().what();
      return false;
    }
    child_.emplace(std::move(*child));
    pending_.clear();
    return true;
  }

  // Written whole; a reader gone away is a failed write, not a SIGPIPE that ends the test program.
  bool send(std::string_view text) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool sent = true;
    while (!text.empty()) {
      const ssize_t n = ::write(child_->stdin_pipe().get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;
        break;
      }
      text.remove_prefix(std::size_t(n));
    }
    if (!sent && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
      const timespec now{0, 0};
      ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return sent;
  }

  std::nullopt_t drop(std::string why) {
    failure_ = std::move(why);
    stop();
    return std::nullopt;
  }

  void stop() {
    if (!child_) return;
    (void)child_->kill_group(SIGKILL);  // a group already gone is no error; the wait below reaps it either way
    child_->wait();
    child_.reset();
  }

  const std::map<std::string, std::string> env_;
  mutable std::mutex mutex_;
  std::optional<platform::ChildProcess> child_;
  std::string pending_;
  std::string failure_;
};

}  // namespace tavrin::cua::computer::testing
