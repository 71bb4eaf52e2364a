#include "support/bridge_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "core/websocket.hpp"

namespace tavrin::test {

struct BridgeClient::Impl {
  std::unique_ptr<WebSocketConnection> ws;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<nlohmann::ordered_json> answers;  // as they arrived, members in their order
  std::deque<nlohmann::json> events;
  std::deque<nlohmann::ordered_json> channel_messages;  // {"channel": n, "message": ...}
  bool ended = false;
  std::string end_reason;
  int next_id = 1;

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread thread;

  Impl() : thread([this] { io.run(); }) {}
  // The reader must finish before the connection goes, and the connection before the io_context.
  ~Impl() {
    if (ws) {
      auto closing = boost::asio::co_spawn(io, ws->close(), boost::asio::use_future);
      closing.wait_for(std::chrono::seconds(2));
    }
    bool reader_done = false;
    {
      std::unique_lock lock(mutex);
      reader_done = arrived.wait_for(lock, std::chrono::seconds(2), [&] { return ended || !ws; });
    }
    guard.reset();
    if (!reader_done) io.stop();
    thread.join();
    ws.reset();
  }

  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  Task<void> read_all() {
    while (true) {
      auto text = co_await ws->receive_text();
      std::lock_guard lock(mutex);
      if (!text) {
        ended = true;
        end_reason = text.error().what();
        arrived.notify_all();
        co_return;
      }
      auto message = nlohmann::ordered_json::parse(*text, nullptr, false);
      if (message.is_object() && message.contains("event")) {
        events.emplace_back(std::move(message));
      } else if (message.is_object() && message.contains("channel") && message.contains("message")) {
        channel_messages.emplace_back(std::move(message));
      } else {
        answers.push_back(std::move(message));
      }
      arrived.notify_all();
    }
  }
};

BridgeClient::BridgeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeClient::~BridgeClient() = default;

Result<std::unique_ptr<BridgeClient>> BridgeClient::connect(const platform::framework::BridgeInfo& info,
                                                            bool authenticate) {
  auto impl = std::make_unique<Impl>();
  WebSocketClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  auto ws = impl->run(websocket_connect(info.url(), options));
  if (!ws) return fail(ws.error());
  impl->ws = std::move(*ws);
  boost::asio::co_spawn(impl->io, impl->read_all(), boost::asio::detached);
  std::unique_ptr<BridgeClient> client(new BridgeClient(std::move(impl)));
  if (authenticate) TAVRIN_RETURN_IF_ERROR(client->send(nlohmann::json{{"token", info.token}}));
  return client;
}

Status BridgeClient::send_text(std::string text) {
  return impl_->run(impl_->ws->send_text(std::move(text)));
}

Result<nlohmann::json> BridgeClient::receive_answer(Millis wait) {
  TAVRIN_ASSIGN_OR_RETURN(auto answer, receive_ordered_answer(wait));
  return nlohmann::json(std::move(answer));
}

Result<nlohmann::ordered_json> BridgeClient::receive_ordered_answer(Millis wait) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, wait, [&] { return !impl_->answers.empty() || impl_->ended; })) {
    return fail("no answer in time", "timeout");
  }
  if (impl_->answers.empty()) return fail("connection ended: " + impl_->end_reason);
  auto answer = std::move(impl_->answers.front());
  impl_->answers.pop_front();
  return answer;
}

Result<nlohmann::ordered_json> BridgeClient::next_channel_message(std::int64_t channel, Millis wait) {
  std::unique_lock lock(impl_->mutex);
  std::optional<nlohmann::ordered_json> found;
  auto take = [&] {
    for (auto it = impl_->channel_messages.begin(); it != impl_->channel_messages.end(); ++it) {
      if ((*it)["channel"] == channel) {
        found = (*it)["message"];
        impl_->channel_messages.erase(it);
        return true;
      }
    }
    return impl_->ended;
  };
  if (!impl_->arrived.wait_for(lock, wait, take)) return fail("no channel message in time", "timeout");
  if (!found) return fail("connection ended: " + impl_->end_reason);
  return std::move(*found);
}

Result<nlohmann::json> BridgeClient::next_event(std::string_view name, Millis wait) {
  std::unique_lock lock(impl_->mutex);
  std::optional<nlohmann::json> found;
  auto take = [&] {
    for (auto it = impl_->events.begin(); it != impl_->events.end(); ++it) {
      if ((*it)["event"] == name) {
        found = (*it)["payload"];
        impl_->events.erase(it);
        return true;
      }
    }
    return impl_->ended;
  };
  if (!impl_->arrived.wait_for(lock, wait, take)) return fail("no event " + std::string(name) + " in time", "timeout");
  if (!found) return fail("connection ended: " + impl_->end_reason);
  return std::move(*found);
}

Result<nlohmann::ordered_json> BridgeClient::receive_current_answer(int id, Millis wait) {
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(auto answer, receive_ordered_answer(wait));
    const int answered = answer.value("id", -1);
    // A call that gave up waiting still gets its answer later: that one is no longer anybody's.
    if (answered >= 0 && answered < id) continue;
    if (answered != id) return fail("answer to another request: " + answer.dump());
    return answer;
  }
}

Result<nlohmann::json> BridgeClient::call(std::string_view command, const nlohmann::json& args, Millis wait) {
  TAVRIN_ASSIGN_OR_RETURN(auto answer, call_ordered(command, args, wait));
  return nlohmann::json(std::move(answer));
}

Result<nlohmann::ordered_json> BridgeClient::call_ordered(std::string_view command, const nlohmann::json& args,
                                                          Millis wait) {
  int id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->next_id++;
  }
  TAVRIN_RETURN_IF_ERROR(send(nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}));
  TAVRIN_ASSIGN_OR_RETURN(auto answer, receive_current_answer(id, wait));
  return answer;
}

Result<nlohmann::json> BridgeClient::ui(nlohmann::json action, Millis wait) {
  {
    std::lock_guard lock(impl_->mutex);
    action["id"] = impl_->next_id++;
  }
  int id = action["id"];
  TAVRIN_RETURN_IF_ERROR(send(action));
  TAVRIN_ASSIGN_OR_RETURN(auto answer, receive_current_answer(id, wait));
  return nlohmann::json(std::move(answer));
}

bool BridgeClient::closed(Millis wait) {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, wait, [&] { return impl_->ended; });
}

}  // namespace tavrin::test
