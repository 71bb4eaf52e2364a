#include "fakes/fake_telegram.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::test {
namespace {

using nlohmann::json;

FakeReply json_reply(int status, const json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

FakeTelegram::FakeTelegram(FakeTelegramOptions options)
    : options_(std::move(options)),
      next_update_id_(options_.first_update_id),
      next_message_id_(options_.first_message_id),
      server_({.tls = true,
               .certificate_hosts = options_.certificate_hosts,
               .certificate = options_.certificate,
               .port = options_.port,
               .on_answered = options_.on_answered}) {
  ca_file_ = (folder_.path() / "telegram-ca.pem").string();
  std::ofstream(ca_file_) << server_.certificate_pem();
  // A long poll waits here, off the server's thread, until an update is queued or a short while passed.
  server_.on_async("GET", "/*", [this](RecordedRequest request) -> boost::asio::awaitable<FakeReply> {
    const std::string path = request.path;
    if (path.ends_with("/getUpdates")) {
      std::optional<std::int64_t> offset;
      if (auto text = query_value(request.target, "offset")) offset = std::stoll(*text);
      {
        std::lock_guard lock(mutex_);
        if (offset) last_offset_ = offset;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (int round = 0; round < 50; ++round) {
        if (!pending_updates(offset).empty() || !path.starts_with("/bot" + options_.token + "/")) break;
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    const std::size_t slash = path.rfind('/');
    co_return answer(request, path.substr(slash + 1));
  });
  server_.on_async("POST", "/*", [this](RecordedRequest request) -> boost::asio::awaitable<FakeReply> {
    const std::string method = request.path.substr(request.path.rfind('/') + 1);
    std::shared_ptr<FakeGate> hold;
    if (method == "sendMessage") {
      std::lock_guard lock(mutex_);
      hold = std::exchange(send_hold_, nullptr);
    }
    co_await wait_at_gate(hold);
    co_return answer(request, method);
  });
}

void FakeTelegram::push_update(json update) {
  std::lock_guard lock(mutex_);
  if (!update.contains("update_id")) update["update_id"] = next_update_id_;
  next_update_id_ = std::max(next_update_id_, update["update_id"].get<std::int64_t>() + 1);
  updates_.push_back(std::move(update));
}

void FakeTelegram::push_message(std::int64_t chat_id, std::string text) {
  std::int64_t message_id = 0;
  {
    std::lock_guard lock(mutex_);
    message_id = next_message_id_++;
  }
  push_update({{"message",
                {{"message_id", message_id},
                 {"date", 1767000000},
                 {"chat", {{"id", chat_id}, {"type", "private"}, {"first_name", "Ada"}}},
                 {"from", {{"id", chat_id}, {"is_bot", false}, {"first_name", "Ada"}}},
                 {"text", std::move(text)}}}});
}

void FakeTelegram::put_file(std::string file_id, std::string path, std::string contents) {
  std::lock_guard lock(mutex_);
  files_[std::move(file_id)] = {std::move(path), std::move(contents)};
}

void FakeTelegram::script(const std::string& method, FakeReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[method].push_back(std::move(reply));
}

void FakeTelegram::fail_next(const std::string& method, FakeReply reply, std::size_t count) {
  std::lock_guard lock(mutex_);
  if (count == 0) {
    faults_.erase(method);
  } else {
    faults_[method] = {std::move(reply), count};
  }
}

std::shared_ptr<FakeGate> FakeTelegram::hold_next_send() {
  auto gate = std::make_shared<FakeGate>();
  std::lock_guard lock(mutex_);
  send_hold_ = gate;
  return gate;
}

std::map<std::string, std::string> FakeTelegram::environment() const {
  return {{"TAVRIN_TELEGRAM_API_BASE_URL", api_base()}, {"TAVRIN_EXTRA_CA_FILE", ca_file_}};
}

json FakeTelegram::pending_updates(std::optional<std::int64_t> offset) {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const json& update : updates_) {
    if (!offset || update["update_id"].get<std::int64_t>() >= *offset) out.push_back(update);
  }
  return out;
}

FakeReply FakeTelegram::answer(const RecordedRequest& request, const std::string& method) {
  const bool file = request.path.starts_with("/file/bot");
  const std::string prefix = (file ? "/file/bot" : "/bot") + options_.token + "/";
  if (!request.path.starts_with(prefix)) {
    return json_reply(401, {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
  }
  if (file) {
    const std::string wanted = request.path.substr(prefix.size());
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : files_) {
      if (entry.first == wanted) return {.status = 200, .body = entry.second};
    }
    return json_reply(404, {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}});
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = faults_.find(method); it != faults_.end()) {
      FakeReply reply = it->second.first;
      if (--it->second.second == 0) faults_.erase(it);
      return reply;
    }
    if (auto it = scripted_.find(method); it != scripted_.end() && !it->second.empty()) {
      std::size_t& served = served_[method];
      FakeReply reply = it->second[std::min(served, it->second.size() - 1)];
      ++served;
      return reply;
    }
  }
  json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
  if (method == "getMe") {
    return json_reply(200, {{"ok", true},
                            {"result",
                             {{"id", options_.bot_id}, {"is_bot", true}, {"first_name", "Tavrin Test"},
                              {"username", options_.username}}}});
  }
  if (method == "getUpdates") {
    std::optional<std::int64_t> offset;
    if (auto text = query_value(request.target, "offset")) offset = std::stoll(*text);
    return json_reply(200, {{"ok", true}, {"result", pending_updates(offset)}});
  }
  if (method == "sendMessage") {
    if (!body.is_object() || !body.contains("chat_id") || !body.contains("text")) {
      return json_reply(400, {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: message text is empty"}});
    }
    std::lock_guard lock(mutex_);
    return json_reply(200, {{"ok", true},
                            {"result", {{"message_id", next_message_id_++}, {"chat", {{"id", body["chat_id"]}}}, {"text", body["text"]}}}});
  }
  if (method == "sendChatAction") return json_reply(200, {{"ok", true}, {"result", true}});
  if (method == "getFile") {
    const std::string id = query_value(request.target, "file_id").value_or("");
    std::lock_guard lock(mutex_);
    auto it = files_.find(id);
    if (it == files_.end()) return json_reply(400, {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: invalid file_id"}});
    return json_reply(200, {{"ok", true},
                            {"result",
                             {{"file_id", id}, {"file_unique_id", "u-" + id},
                              {"file_size", it->second.second.size()}, {"file_path", it->second.first}}}});
  }
  return json_reply(404, {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}});
}

std::vector<RecordedRequest> FakeTelegram::requests(const std::string& method) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : server_.requests()) {
    if (request.path.ends_with("/" + method)) out.push_back(std::move(request));
  }
  return out;
}

std::vector<json> FakeTelegram::sent_messages() const {
  std::vector<json> out;
  for (const RecordedRequest& request : requests("sendMessage")) out.push_back(json::parse(request.body, nullptr, false));
  return out;
}

std::optional<std::int64_t> FakeTelegram::last_offset() const {
  std::lock_guard lock(mutex_);
  return last_offset_;
}

}  // namespace tavrin::test
