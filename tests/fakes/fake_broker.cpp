#include "fakes/fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace tavrin::test {

namespace {

constexpr auto kSafetyLimit = std::chrono::minutes(2);

bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeBroker::FakeBroker() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBroker::~FakeBroker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  release_held();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void FakeBroker::answer_with(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

bool FakeBroker::write_discovery(const std::filesystem::path& folder, std::uint32_t version) const {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream out(folder / "broker.json", std::ios::trunc);
  out << nlohmann::json{{"version", version}, {"port", port_}, {"token", token_}, {"pid", ::getpid()}}.dump();
  return static_cast<bool>(out);
}

std::vector<nlohmann::json> FakeBroker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeBroker::wait_for_requests(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kSafetyLimit, [&] { return requests_.size() >= count; });
}

bool FakeBroker::wait_for_dropped(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kSafetyLimit, [&] { return dropped_ >= count; });
}

void FakeBroker::release_held() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void FakeBroker::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeBroker::serve(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const std::size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    script = script_;
  }
  changed_.notify_all();
  std::optional<std::string> answer = script ? script(request) : std::optional<std::string>();
  if (answer) {
    (void)write_all(fd, *answer + "\n");
  } else {
    // Held: wait for the caller to go away or the test to release it.
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    (void)::poll(watched, 2, -1);
    if (watched[0].revents != 0) {
      std::lock_guard lock(mutex_);
      ++dropped_;
    }
    changed_.notify_all();
  }
  ::close(fd);
}

}  // namespace tavrin::test
