// A stand-in for the Telegram Bot API on loopback HTTPS, from the Bot API's wire format: getMe, getUpdates
// (a long poll answered as soon as an update is queued, or empty after a short wait), sendMessage,
// sendChatAction, getFile and the file download under /file/bot<token>/. Requests with another token are
// refused 401 as the service does. Single methods can be given scripted answers instead, and the next
// sendMessage can be held unanswered (recorded on arrival) until the test lets it go.
//
//   FakeTelegram telegram;                       // the bot 123:abc
//   telegram.push_message(42, "hi");             // the next getUpdates returns it
//   ... point the program at telegram.environment() ...
//   EXPECT_EQ(telegram.sent_messages().at(0)["text"], "...");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

struct FakeTelegramOptions {
  std::string token = "123:abc";
  std::int64_t bot_id = 123;
  std::string username = "tavrin_test_bot";
  // Names the certificate also carries (a fixed host reached through TAVRIN_RESOLVE's connect-to form).
  std::vector<std::string> certificate_hosts{"api.telegram.org"};
  // The identity to present instead of a fresh one (FakeHttpServerOptions::certificate).
  std::optional<TestCertificate> certificate{};
  // Told of every request with the status it was answered with, on the server's thread.
  std::function<void(const RecordedRequest&, int status)> on_answered{};
  // The ids the first queued update and the first pushed message get; each later one is one above.
  std::int64_t first_update_id = 100;
  std::int64_t first_message_id = 1000;
  std::uint16_t port = 0;  // 0: a free one
};

class FakeTelegram {
 public:
  explicit FakeTelegram(FakeTelegramOptions options = {});
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  // Queues an update; its update_id is given when it has none (one above the last).
  void push_update(nlohmann::json update);
  // A text message from the private chat `chat_id` (also its sender).
  void push_message(std::int64_t chat_id, std::string text);
  // A file served at /file/bot<token>/<path>, announced by getFile for `file_id`.
  void put_file(std::string file_id, std::string path, std::string contents);
  // Answers `method` with these replies in turn, the last repeating.
  void script(const std::string& method, FakeReply reply);
  // Answers the next `count` requests of `method` with `reply`, then as before (a fault that passes).
  void fail_next(const std::string& method, FakeReply reply, std::size_t count);

  // The next sendMessage is recorded and then held unanswered until the returned gate opens, as a send
  // whose acknowledgement has not come back yet.
  std::shared_ptr<FakeGate> hold_next_send();

  std::uint16_t port() const { return server_.port(); }
  // "https://127.0.0.1:<port>".
  std::string api_base() const { return server_.url(); }
  // TAVRIN_TELEGRAM_API_BASE_URL and TAVRIN_EXTRA_CA_FILE for a process that talks to this fake.
  std::map<std::string, std::string> environment() const;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& certificate_pem() const { return server_.certificate_pem(); }

  // The requests of one method ("sendMessage"), and the bodies of the sendMessage requests.
  std::vector<RecordedRequest> requests(const std::string& method) const;
  std::vector<nlohmann::json> sent_messages() const;
  // The `offset` of the latest getUpdates that carried one.
  std::optional<std::int64_t> last_offset() const;
  std::vector<RecordedRequest> all_requests() const { return server_.requests(); }

 private:
  FakeReply answer(const RecordedRequest& request, const std::string& method);
  nlohmann::json pending_updates(std::optional<std::int64_t> offset);

  FakeTelegramOptions options_;
  TempDir folder_{"tavrin-fake-telegram"};
  std::string ca_file_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> updates_;                         // guarded by mutex_
  std::int64_t next_update_id_;                                 // guarded by mutex_
  std::int64_t next_message_id_;                                // guarded by mutex_
  std::optional<std::int64_t> last_offset_;                     // guarded by mutex_
  std::map<std::string, std::pair<std::string, std::string>> files_;  // file_id -> (path, contents); guarded
  std::map<std::string, std::vector<FakeReply>> scripted_;      // guarded by mutex_
  std::map<std::string, std::size_t> served_;                   // guarded by mutex_
  std::map<std::string, std::pair<FakeReply, std::size_t>> faults_;  // method -> (reply, answers left); guarded
  std::shared_ptr<FakeGate> send_hold_;                         // guarded by mutex_
  FakeHttpServer server_;                                       // last: stopped before the state it reads
};

}  // namespace tavrin::test
