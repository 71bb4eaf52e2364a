#include "fakes/fake_google_workspace.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"

namespace tavrin::test {
namespace {

using nlohmann::json;

FakeReply json_reply(const json& body, int status = 200) {
  return FakeReply{.status = status, .headers = {{"Content-Type", "application/json; charset=UTF-8"}}, .body = body.dump()};
}

json message_resource(const FakeMailMessage& message, bool full) {
  json headers = json::array({json{{"name", "From"}, {"value", message.from}},
                              json{{"name", "To"}, {"value", message.to}},
                              json{{"name", "Subject"}, {"value", message.subject}},
                              json{{"name", "Date"}, {"value", message.date}}});
  json payload{{"mimeType", "text/plain"}, {"headers", std::move(headers)}};
  if (full) {
    payload["headers"].push_back(json{{"name", "Message-ID"}, {"value", "<" + message.id + "@mail.example.com>"}});
    payload["body"] = json{{"data", base64url_encode(byte_view(message.body), true)}};
  }
  json resource{{"id", message.id}, {"threadId", message.thread_id}, {"snippet", message.snippet}, {"payload", std::move(payload)}};
  if (!message.internal_date.empty()) resource["internalDate"] = message.internal_date;
  if (!message.labels.empty()) resource["labelIds"] = message.labels;
  return resource;
}

std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

void serve_fake_mailbox(FakeHttpServer& server, std::vector<FakeMailMessage> messages, std::string own_address) {
  auto box = std::make_shared<const std::vector<FakeMailMessage>>(std::move(messages));
  server.on("GET", "/gmail/v1/users/me/messages", [box](const RecordedRequest&) {
    json listed = json::array();
    for (const FakeMailMessage& message : *box) listed.push_back(json{{"id", message.id}, {"threadId", message.thread_id}});
    return json_reply(json{{"messages", std::move(listed)}, {"resultSizeEstimate", box->size()}});
  });
  server.on("GET", "/gmail/v1/users/me/messages/:id", [box](const RecordedRequest& request) {
    const std::string id = last_segment(request.path);
    for (const FakeMailMessage& message : *box) {
      if (message.id == id) return json_reply(message_resource(message, request.target.find("format=full") != std::string::npos));
    }
    return json_reply(json{{"error", json{{"code", 404}, {"message", "Requested entity was not found."}}}}, 404);
  });
  auto sent = std::make_shared<std::atomic<int>>(0);
  server.on("POST", "/gmail/v1/users/me/messages/send", [sent](const RecordedRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    const int n = ++*sent;
    json answer{{"id", "sent-" + std::to_string(n)}, {"labelIds", json::array({"SENT"})}};
    answer["threadId"] = body.is_object() && body.contains("threadId") ? body["threadId"] : json("thread-sent-" + std::to_string(n));
    return json_reply(answer);
  });
  server.on("GET", "/gmail/v1/users/me/profile", FakeReply{.body = json{{"emailAddress", own_address}}.dump()});
}

void serve_fake_calendar(FakeHttpServer& server) {
  server.on("GET", "/calendar/v3/users/me/calendarList",
            json_reply(json{{"items", json::array({json{{"id", "primary"}, {"summary", "alice@example.com"}},
                                                   json{{"id", "team"}, {"summary", "Team"}}})}}));
  server.on("GET", "/calendar/v3/calendars/:id/events", [](const RecordedRequest& request) {
    const std::string calendar = request.path.substr(0, request.path.rfind('/'));
    const bool team = last_segment(calendar) == "team";
    json event{{"summary", team ? "Planning" : "Dentist"},
               {"start", json{{"dateTime", team ? "2025-03-04T09:00:00Z" : "2025-03-04T08:00:00Z"}}},
               {"end", json{{"dateTime", team ? "2025-03-04T10:00:00Z" : "2025-03-04T08:30:00Z"}}}};
    return json_reply(json{{"items", json::array({std::move(event)})}});
  });
  server.on("POST", "/calendar/v3/calendars/:id/events", [](const RecordedRequest& request) {
    json event = json::parse(request.body, nullptr, false);
    if (!event.is_object()) return json_reply(json{{"error", json{{"code", 400}, {"message", "Bad Request"}}}}, 400);
    event["id"] = "ev1";
    event["status"] = "confirmed";
    return json_reply(event);
  });
}

void serve_fake_gmail_batch(FakeHttpServer& server, std::vector<FakeMailMessage> messages, FakeGmailBatch script) {
  auto box = std::make_shared<const std::vector<FakeMailMessage>>(std::move(messages));
  auto plan = std::make_shared<const FakeGmailBatch>(std::move(script));
  auto answer_of = [box, plan](const RecordedRequest& request) {
    // The embedded requests in order: "GET /gmail/v1/users/me/messages/<id>?format=<format>".
    std::vector<std::pair<std::size_t, std::string>> asked;
    constexpr std::string_view kGet = "GET /gmail/v1/users/me/messages/";
    for (std::size_t at = request.body.find(kGet); at != std::string::npos; at = request.body.find(kGet, at + 1)) {
      const std::size_t start = at + kGet.size();
      asked.emplace_back(asked.size(), request.body.substr(start, request.body.find('?', start) - start));
    }
    std::string answer;
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
      const auto& [index, id] = *it;
      if (std::ranges::find(plan->missing, id) != plan->missing.end()) continue;
      std::string http;
      auto status = std::ranges::find_if(plan->statuses, [&](const auto& s) { return s.first == id; });
      const FakeMailMessage* found = nullptr;
      for (const FakeMailMessage& message : *box) if (message.id == id) found = &message;
      if (status != plan->statuses.end() || found == nullptr) {
        const int code = status != plan->statuses.end() ? status->second : 404;
        http = "HTTP/1.1 " + std::to_string(code) + " Error\r\nContent-Type: application/json\r\n\r\n" +
               json{{"error", json{{"code", code}, {"message", code == 404 ? "Requested entity was not found." : "Rate Limit Exceeded"}}}}.dump();
      } else {
        http = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + message_resource(*found, true).dump();
      }
      answer += "--batch_fake\r\nContent-Type: application/http\r\nContent-ID: <response-item-" + std::to_string(index) +
                ">\r\n\r\n" + http + "\r\n";
    }
    answer += "--batch_fake--\r\n";
    return FakeReply{.status = 200, .headers = {{"Content-Type", "multipart/mixed; boundary=batch_fake"}}, .body = answer};
  };
  server.on_async("POST", "/batch/gmail/v1", [answer_of, plan](RecordedRequest request) -> boost::asio::awaitable<FakeReply> {
    while (plan->hold && plan->hold->load()) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return answer_of(request);
  });
}

void serve_fake_drive(FakeHttpServer& server) {
  server.on("POST", "/upload/drive/v3/files", [](const RecordedRequest& request) {
    // The metadata part's JSON and the file part's type, read from the upload's form.
    const std::string& body = request.body;
    json metadata = json::object();
    std::string file_type;
    const std::size_t first = body.find("\r\n\r\n");
    const std::size_t first_end = first == std::string::npos ? std::string::npos : body.find("\r\n--", first);
    if (first_end != std::string::npos) metadata = json::parse(body.substr(first + 4, first_end - first - 4), nullptr, false);
    const std::size_t second = first_end == std::string::npos ? std::string::npos : body.find("Content-Type: ", first_end);
    if (second != std::string::npos) file_type = body.substr(second + 14, body.find("\r\n", second) - second - 14);
    json answer{{"id", "F1"}, {"mimeType", file_type}};
    if (metadata.is_object() && metadata.contains("name")) answer["name"] = metadata["name"];
    return json_reply(answer);
  });
}

}  // namespace tavrin::test
