#include "codex/computer_use.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace tavrin::codex {

namespace {
namespace computer_use_impl {

using Log = std::function<void(std::string_view)>;

void write_line(const Log& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    print_stderr_line(line);
  }
}

// `__tavrin.begin_session` with {"generation", "requireIdle"}: any result is success, the broker's or the
// client's error text the failure.
Task<Status> begin_broker_session(BrokerCall call, std::string session_id, std::uint64_t generation,
                                  bool require_idle) {
  nlohmann::json arguments = {{"generation", generation}, {"requireIdle", require_idle}};
  auto sending = call(std::move(session_id), "__tavrin.begin_session", std::move(arguments));
  auto begun = co_await std::move(sending);
  if (!begun) co_return fail(std::move(begun.error()));
  co_return Status{};
}

// Set however the begin task ends, an escaping exception included: the end request waits for it.
struct SetOnExit {
  AsyncEvent event;
  ~SetOnExit() { event.set(); }
};

Task<void> begin_in_background(BrokerCall call, Log log, std::string session_id, std::uint64_t generation,
                               AsyncEvent done) {
  const SetOnExit finished{std::move(done)};
  auto sending = begin_broker_session(call, session_id, generation, false);
  auto begun = co_await std::move(sending);
  if (!begun) write_line(log, "[computer-use] could not start broker session " + session_id + ": " + begun.error().what());
}

// The end of a session never overtakes its begin.
Task<void> end_after_begin(BrokerCall call, Log log, std::string session_id, std::uint64_t generation,
                           std::optional<AsyncEvent> begin_done) {
  if (begin_done) (void)co_await begin_done->wait();
  nlohmann::json arguments = {{"generation", generation}};
  auto ending = call(session_id, "__tavrin.end_session", std::move(arguments));
  auto ended = co_await std::move(ending);
  if (!ended) write_line(log, "[computer-use] could not end broker session " + session_id + ": " + ended.error().what());
}

}  // namespace computer_use_impl
}  // namespace

bool computer_use_allowed(const ComputerUseAccess* access) {
  return access != nullptr && access->policy_enabled && access->policy_enabled();
}

BrokerCall broker_call_of(const ComputerUseAccess* access) {
  if (access != nullptr && access->broker_call) return access->broker_call;
  return [](std::string, std::string, nlohmann::json) -> Task<Result<nlohmann::json>> {
    co_return fail("Computer Use is unavailable");
  };
}

RunBrokerSession::RunBrokerSession(Executor executor, BrokerCall call, std::shared_ptr<RunGenerations> generations,
                                   std::function<void(std::string_view)> log)
    : executor_(std::move(executor)),
      call_(std::move(call)),
      generations_(generations ? std::move(generations) : std::make_shared<RunGenerations>()),
      log_(std::move(log)) {}

RunBrokerSession::~RunBrokerSession() { close(); }

Task<Result<bool>> RunBrokerSession::open(const std::string& session_id, bool computer_use, bool require_idle) {
  using namespace computer_use_impl;
  const std::uint64_t generation = generations_->take();
  if (computer_use || require_idle) {
    auto sending = begin_broker_session(call_, session_id, generation, require_idle);
    auto begun = co_await std::move(sending);
    if (!begun && require_idle) co_return fail(begun.error());
    if (!begun) write_line(log_, "[computer-use] could not start broker session " + session_id + ": " + begun.error().what());
    session_ = Session{session_id, generation, std::nullopt, begun.has_value()};
    co_return begun.has_value();
  }
  AsyncEvent done;
  spawn(executor_, begin_in_background(call_, log_, session_id, generation, done), "computer-use session begin");
  session_ = Session{session_id, generation, done, false};
  co_return false;
}

void RunBrokerSession::close() {
  if (!session_) return;
  Session ending = std::move(*session_);
  session_.reset();
  spawn(executor_,
        computer_use_impl::end_after_begin(call_, log_, std::move(ending.id), ending.generation,
                                           std::move(ending.begin_done)),
        "computer-use session end");
}

Task<Result<nlohmann::json>> RunBrokerSession::desktop_denial(const std::string& session_id) {
  auto asking = call_(session_id, "__tavrin.desktop_denial", nlohmann::json::object());
  co_return co_await std::move(asking);
}

std::optional<std::uint64_t> RunBrokerSession::generation() const {
  if (!session_) return std::nullopt;
  return session_->generation;
}

}  // namespace tavrin::codex
