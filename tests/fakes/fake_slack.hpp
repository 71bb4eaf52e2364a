// A stand-in for Slack on loopback, from the Web API's and Socket Mode's wire formats: auth.test (with its
// x-oauth-scopes header), apps.connections.open handing out a wss:// address on the same port, the Socket
// Mode connection (a hello, then the envelopes a test pushes; the acknowledgements it gets are recorded),
// chat.postMessage (each post kept in the channel's history and, like Slack, echoed back over the socket as
// the bot's own message event), conversations.history with its metadata and cursor pages, files.info and
// the file downloads under /files-pri/. A wrong token gets {"ok":false,"error":"invalid_auth"}. Single
// methods can be given scripted answers instead; a post answered by a script is kept all the same, as when
// Slack stored a message whose answer got lost.
//
//   FakeSlack slack;
//   std::string envelope = slack.push_message("C1", "U1", "hi");   // sent once the adapter connects
//   ... point the program at slack.environment() ...
//   EXPECT_EQ(slack.acknowledgements(), std::vector<std::string>{envelope});
#pragma once

#include <cstdint>
#include <deque>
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

struct FakeSlackOptions {
  std::string bot_token = "xoxb-test";
  std::string app_token = "xapp-test";
  std::string team_id = "T1";
  std::string team = "Test Workspace";
  std::string bot_user_id = "UBOT";
  std::string bot_user = "tavrin";
  std::string bot_id = "BBOT";
  // The x-oauth-scopes header of auth.test; none leaves it out.
  std::optional<std::string> scopes = "chat:write,files:read";
  // Messages per conversations.history page (the request's `limit` when smaller).
  std::size_t history_page = 100;
  bool echo_posts = true;
  // Off: the Socket Mode side reads nothing after its hello, so the client's pings go unanswered.
  bool answer_pings = true;
  // Names the certificate also carries (fixed hosts reached through a fixed address).
  std::vector<std::string> certificate_hosts{"slack.com", "files.slack.com"};
};

class FakeSlack {
 public:
  explicit FakeSlack(FakeSlackOptions options = {});
  ~FakeSlack();
  FakeSlack(const FakeSlack&) = delete;
  FakeSlack& operator=(const FakeSlack&) = delete;

  // Sends `frame` on the Socket Mode connection, or on the next one when none is open.
  void push_frame(std::string frame);
  // An events_api envelope of a message event from `user` in `channel` (team, event id and ts filled in
  // unless `event` has them); answers its envelope id ("e1", "e2", ...).
  std::string push_message(std::string channel, std::string user, std::string text, nlohmann::json event = nlohmann::json::object());
  // Asks the connected client to reconnect ({"type":"disconnect"}).
  void push_disconnect();
  // The envelope ids acknowledged so far, in order, and the connections opened so far.
  std::vector<std::string> acknowledgements() const;
  std::size_t connections() const;

  // Answers `method` ("chat.postMessage") with these replies in turn, the last repeating (their status,
  // headers and body).
  void script(const std::string& method, FakeReply reply);
  // A file files.info describes (its object as given, `id` added) and whose `url_private` path serves `contents`.
  void put_file(std::string id, nlohmann::json file, std::string contents = {});
  // A message in a channel's history as another poster put it there.
  void add_history(std::string channel, nlohmann::json message);

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  std::string api_base() const;
  // TAVRIN_SLACK_API_BASE_URL and TAVRIN_EXTRA_CA_FILE for a process that talks to this fake.
  std::map<std::string, std::string> environment() const;
  const std::string& ca_file() const { return ca_file_; }

  // The requests of one Web API method ("chat.postMessage"), the bodies of the posts, the file downloads.
  std::vector<RecordedRequest> requests(const std::string& method) const;
  std::vector<nlohmann::json> posts() const;
  // The ts Slack gave each post, in order (seconds of the system clock, as Slack's own are).
  std::vector<std::string> post_timestamps() const;
  std::vector<RecordedRequest> downloads() const;

  struct Impl;

 private:
  FakeSlackOptions options_;
  TempDir folder_{"tavrin-fake-slack"};
  std::string ca_file_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test
