// The test's side of the fake WhatsApp sidecar (fake_whatsapp_sidecar.mjs): its loopback control socket,
// found through the port file the fake writes, with the commands sent and the fake's reports read back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"

namespace tavrin::test {

// What makes a program start the fake in place of the sidecar: the fake's path (from TAVRIN_SOURCE_DIR)
// and its control port file, a temporary file named after `name` and this process.
inline std::map<std::string, std::string> fake_whatsapp_sidecar_environment(const std::string& name) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  const std::string control = "tavrin-" + name + "-control-" + std::to_string(::getpid());
  return {{"TAVRIN_WHATSAPP_SIDECAR", std::string(root ? root : "") + "/tests/fakes/fake_whatsapp_sidecar.mjs"},
          {"TAVRIN_FAKE_WHATSAPP_CONTROL", (std::filesystem::temp_directory_path() / control).string()}};
}

// Commands out (each awaited until the fake reports it done), reports in.
class FakeWhatsAppControl {
 public:
  bool connect(const std::filesystem::path& port_file) {
    // The fake creates the file before it writes the port into it: wait for a port that takes a connection.
    const bool connected = eventually([&] {
      int port = 0;
      std::ifstream(port_file) >> port;
      if (port <= 0 || port > 65535) return false;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
      }
      fd_ = fd;
      return true;
    });
    if (!connected) return false;
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          std::lock_guard lock(mutex_);
          reports_.push_back(nlohmann::json::parse(pending.substr(0, nl)));
        }
      }
    });
    return true;
  }
  ~FakeWhatsAppControl() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const nlohmann::json& command) {
    std::string line = command.dump() + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::string what = command["do"];
    ASSERT_TRUE(eventually([&] { return has([&](const nlohmann::json& r) { return r.value("done", "") == what; }, done_seen_); }));
    ++done_seen_;
  }
  // The requests the program sent with this op.
  std::vector<nlohmann::json> requests(const std::string& op) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : reports_) {
      if (r.contains("got") && r["got"].value("op", "") == op) out.push_back(r["got"]);
    }
    return out;
  }

 private:
  bool has(const std::function<bool(const nlohmann::json&)>& match, int skip) {
    std::lock_guard lock(mutex_);
    int seen = 0;
    for (const nlohmann::json& r : reports_) {
      if (r.contains("done") && seen++ < skip) continue;
      if (match(r)) return true;
    }
    return false;
  }
  int fd_ = -1;
  int done_seen_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<nlohmann::json> reports_;
};

}  // namespace tavrin::test
