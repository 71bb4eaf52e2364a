// A loopback stand-in for the desktop's computer-use broker: one JSON request line per connection, one
// answer line back. It records every request, answers each with what the test's script returns, and can
// hold a request unanswered until the test releases it, noting when the caller dropped the connection.
//
//   test::FakeBroker broker;
//   broker.answer_with([](const nlohmann::json& request) { return R"({"result":{"ok":true}})"; });
//   ASSERT_TRUE(broker.write_discovery(computer_use_folder));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::test {

class FakeBroker {
 public:
  // The answer line for a request (without its line feed); none holds the request unanswered.
  using Script = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  void answer_with(Script script);

  // `broker.json` in `folder` (created), naming this process as the broker's.
  bool write_discovery(const std::filesystem::path& folder, std::uint32_t version = 2) const;

  std::vector<nlohmann::json> requests() const;
  // Blocks until `count` requests arrived, or held requests were dropped by their callers; false when the
  // safety limit passes first (only a broken test gets there).
  bool wait_for_requests(std::size_t count);
  bool wait_for_dropped(std::size_t count);
  // Ends every held request without an answer, and every one held after this call.
  void release_held();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that tells held connections to give up
  std::uint16_t port_ = 0;
  std::string token_ = "fake-broker-token";
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;                        // guarded by mutex_
  std::vector<nlohmann::json> requests_; // guarded by mutex_
  std::size_t dropped_ = 0;              // guarded by mutex_
  std::vector<std::thread> connections_; // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
};

}  // namespace tavrin::test
