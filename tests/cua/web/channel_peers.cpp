#include "channel_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/wire/sealed_envelope.hpp"
#include "support/run_program.hpp"

extern char** environ;

namespace tavrin::cua::web::peers {

namespace {

// Only a failing test waits this long.
constexpr int kBrokenWireMs = 60000;

bool read_exact(int fd, void* data, std::size_t size, bool* clean_end = nullptr) {
  auto* at = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kBrokenWireMs) <= 0) {
      ADD_FAILURE() << "no data within the limit";
      return false;
    }
    const ssize_t got = ::read(fd, at + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (clean_end) *clean_end = done == 0;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_frame(int fd, std::string_view payload) {
  const auto header = wire::frame_header(static_cast<std::uint32_t>(payload.size()));
  return write_all(fd, header.data(), header.size()) && write_all(fd, payload.data(), payload.size());
}

std::optional<std::string> read_frame(int fd) {
  wire::FrameHeader header{};
  bool clean = false;
  if (!read_exact(fd, header.data(), header.size(), &clean)) {
    if (!clean) ADD_FAILURE() << "the stream ended inside a length";
    return std::nullopt;
  }
  std::string payload(wire::frame_length(header), '\0');
  if (!payload.empty() && !read_exact(fd, payload.data(), payload.size())) {
    ADD_FAILURE() << "the stream ended inside a frame";
    return std::nullopt;
  }
  return payload;
}

}  // namespace

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ends_unread(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kBrokenWireMs) <= 0) return false;
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

WirePeer::WirePeer(std::uint16_t port, const std::string& secret) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  auto hub_frame = read_frame(fd_);
  auto hub = hub_frame ? wire::parse_challenge_frame(*hub_frame) : std::unexpected(wire::ChallengeError{});
  auto own = wire::random_challenge();
  if (!hub || !own || !write_frame(fd_, wire::challenge_frame_payload(*own))) {
    ADD_FAILURE() << "challenge exchange";
    close();
    return;
  }
  auto key = parse_ipc_key(secret);
  auto shared = std::make_shared<const IpcKey>(std::move(*key));
  writer_ = std::make_unique<wire::SealedHalf>(shared, *hub, *own, wire::kPeerDirection);
  reader_ = std::make_unique<wire::SealedHalf>(shared, *hub, *own, wire::kHubDirection);
}

WirePeer::~WirePeer() { close(); }

void WirePeer::send(const std::string& json_text) {
  auto sealed = writer_->seal(json_text);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_frame(fd_, *sealed));
}

void WirePeer::send_raw(std::string_view bytes) { ASSERT_TRUE(write_all(fd_, bytes.data(), bytes.size())); }

std::optional<std::string> WirePeer::receive() {
  auto frame = read_frame(fd_);
  if (!frame) return std::nullopt;
  auto plain = reader_->open(*frame);
  if (!plain) {
    ADD_FAILURE() << plain.error().message();
    return std::nullopt;
  }
  return std::string(plain->as_string_view());
}

void WirePeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HostProcess::HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& stderr_file) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : merged) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = tavrin::test::built_program("tavrin-nmhost").string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The host starts with the broken-pipe signal at its default, as a browser starts it, even under a
  // runner that ignores the signal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "spawn " << program;
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

HostProcess::~HostProcess() {
  close_input();
  close_output();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

void HostProcess::send(const std::string& message) {
  ASSERT_TRUE(write_frame(in_, message)) << "the host's input is closed";
}

void HostProcess::send_raw(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) ASSERT_TRUE(write_all(in_, piece.data(), piece.size())) << "the host's input is closed";
}

std::optional<std::string> HostProcess::receive() { return read_frame(out_); }

void HostProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void HostProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int HostProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

}  // namespace tavrin::cua::web::peers
