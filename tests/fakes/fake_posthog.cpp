#include "fakes/fake_posthog.hpp"

#include <condition_variable>
#include <fstream>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::test {
namespace {

using nlohmann::json;

FakeReply posthog_json_reply(int status, const json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

}  // namespace

struct FakePosthog::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> requests;  // every batch body
  std::vector<json> events;    // of the accepted batches
  std::size_t failing = 0;
  int failing_status = 500;
  bool held = false;
  bool stopping = false;
  json flags = json{{"flags", json::object()}, {"errorsWhileComputingFlags", false}};
  int flags_status = 200;
  bool flags_held = false;
};

FakePosthog::FakePosthog() : shared_(std::make_shared<Shared>()), server_({.tls = true}) {
  ca_file_ = (folder_.path() / "posthog-ca.pem").string();
  std::ofstream(ca_file_) << server_.certificate_pem();
  std::shared_ptr<Shared> shared = shared_;
  server_.on_async("POST", "/*", [shared](RecordedRequest request) -> boost::asio::awaitable<FakeReply> {
    if (request.path == "/flags/" || request.path == "/flags") {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
      while (true) {
        {
          std::lock_guard lock(shared->mutex);
          if (!shared->flags_held || shared->stopping) break;
        }
        wait.expires_after(std::chrono::milliseconds(5));
        co_await wait.async_wait(boost::asio::use_awaitable);
      }
      const json query = json::parse(request.body, nullptr, false);
      if (!query.is_object() || query.value("api_key", json()) != kProjectKey || !query.contains("distinct_id") ||
          !query["distinct_id"].is_string() || !query.contains("flag_keys_to_evaluate") ||
          !query["flag_keys_to_evaluate"].is_array()) {
        co_return posthog_json_reply(400, {{"type", "validation_error"}, {"detail", "Invalid flags request"}});
      }
      std::lock_guard lock(shared->mutex);
      co_return posthog_json_reply(shared->flags_status, shared->flags);
    }
    if (request.path != "/batch/" && request.path != "/batch") co_return posthog_json_reply(404, {{"error", "not found"}});
    const json body = json::parse(request.body, nullptr, false);
    {
      std::lock_guard lock(shared->mutex);
      shared->requests.push_back(body);
    }
    shared->changed.notify_all();
    // Held: no answer until released, so that the client's own limits decide.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
      {
        std::lock_guard lock(shared->mutex);
        if (!shared->held || shared->stopping) break;
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (!body.is_object() || !body.contains("api_key") || !body["api_key"].is_string() || !body.contains("batch") ||
        !body["batch"].is_array()) {
      co_return posthog_json_reply(400, {{"type", "validation_error"}, {"detail", "Invalid payload"}});
    }
    if (body["api_key"] != kProjectKey) {
      co_return posthog_json_reply(401, {{"type", "authentication_error"}, {"detail", "Project API key invalid"}});
    }
    {
      std::lock_guard lock(shared->mutex);
      if (shared->failing > 0) {
        --shared->failing;
        co_return posthog_json_reply(shared->failing_status, {{"type", "server_error"}});
      }
      for (const auto& event : body["batch"]) shared->events.push_back(event);
    }
    shared->changed.notify_all();
    co_return posthog_json_reply(200, {{"status", 1}});
  });
}

FakePosthog::~FakePosthog() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
}

std::map<std::string, std::string> FakePosthog::environment() const {
  return {{"TAVRIN_POSTHOG_HOST", host()}, {"TAVRIN_POSTHOG_PROJECT_KEY", kProjectKey}, {"TAVRIN_EXTRA_CA_FILE", ca_file_}};
}

void FakePosthog::fail_next(std::size_t count, int status) {
  std::lock_guard lock(shared_->mutex);
  shared_->failing = count;
  shared_->failing_status = status;
}

void FakePosthog::hold() {
  std::lock_guard lock(shared_->mutex);
  shared_->held = true;
}

void FakePosthog::release() {
  std::lock_guard lock(shared_->mutex);
  shared_->held = false;
}

void FakePosthog::set_flags(nlohmann::json answer, int status) {
  std::lock_guard lock(shared_->mutex);
  shared_->flags = std::move(answer);
  shared_->flags_status = status;
}

void FakePosthog::hold_flags() {
  std::lock_guard lock(shared_->mutex);
  shared_->flags_held = true;
}

void FakePosthog::release_flags() {
  std::lock_guard lock(shared_->mutex);
  shared_->flags_held = false;
}

std::vector<nlohmann::json> FakePosthog::batch_requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::vector<nlohmann::json> FakePosthog::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

std::vector<std::string> FakePosthog::event_names() const {
  std::vector<std::string> names;
  for (const auto& event : events()) names.push_back(event.value("event", ""));
  return names;
}

std::vector<RecordedRequest> FakePosthog::flag_requests() const {
  std::vector<RecordedRequest> found;
  for (auto& request : server_.requests()) {
    if (request.path.starts_with("/flags")) found.push_back(std::move(request));
  }
  return found;
}

bool FakePosthog::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->events.size() >= count; });
}

bool FakePosthog::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return ready(shared_->events); });
}

bool FakePosthog::wait_for_batch_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->requests.size() >= count; });
}

}  // namespace tavrin::test
