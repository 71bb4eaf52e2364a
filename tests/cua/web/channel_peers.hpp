// The peers of the hub in its tests, written from the wire alone: a local driver on a blocking loopback
// socket, and the real tavrin-nmhost on pipes with the browser's native framing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/browser_frames.hpp"

namespace tavrin::cua::web::peers {

// The whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Connects, runs the peer's challenge exchange and says `hello`; every call fails the test on a broken
// wire rather than hanging (socket time-outs that only a failing test meets).
class WirePeer {
 public:
  WirePeer(std::uint16_t port, const std::string& secret);
  ~WirePeer();
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& json_text);
  // Bytes as they stand, past the sealing.
  void send_raw(std::string_view bytes);
  // The next message's text; none when the hub closed the connection.
  std::optional<std::string> receive();
  void close();

 private:
  int fd_ = -1;
  std::unique_ptr<wire::SealedHalf> writer_;
  std::unique_ptr<wire::SealedHalf> reader_;
};

// A plain loopback connection to `port`, or -1.
int connect_loopback(std::uint16_t port);
// True when the connection's next read finds its end (or a reset) rather than bytes or nothing.
bool ends_unread(int fd);

// tavrin-nmhost with its standard input and output on pipes and its standard error in a file.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::filesystem::path& stderr_file);
  ~HostProcess();
  void send(const std::string& message);
  // Bytes as they stand on the host's input, in as many writes as `pieces` holds.
  void send_raw(const std::vector<std::string>& pieces);
  // The next native message; none at the end of the host's output.
  std::optional<std::string> receive();
  void close_input();
  // The browser stops reading: the host's next write to its output finds no reader.
  void close_output();
  // The exit code (or 128 + signal).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

}  // namespace tavrin::cua::web::peers
