#include "app/activation.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tavrin::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// After a good exchange the owner lets the client close its end first, so the client never reads an
// end of stream where the acknowledgement should be.
constexpr auto kCloseGrace = 100ms;
constexpr auto kListenerRetry = 1s;

constexpr std::string_view kPermissionText =
    "Another Tavrin executable or an instance running with different permissions owns activation. Quit that "
    "instance, then start this copy again.";
constexpr std::string_view kTimedOutText =
    "The running Tavrin instance did not respond in time. Wait for it to finish starting, or quit it from the "
    "tray, then try again.";
constexpr std::string_view kGenericText =
    "Tavrin could not establish secure activation. Quit any running Tavrin instances and try again.";

bool is_timed_out(const Error& error) { return error.code() == "timed_out" || error.code() == "timeout"; }

bool is_permission_denied(const Error& error) {
  return error.code() == "permission_denied" || error.code() == "errno:" + std::to_string(EACCES) ||
         error.code() == "errno:" + std::to_string(EPERM);
}

Status write_length_prefixed(platform::ActivationConnection& connection, std::string_view body,
                             ActivationDeadline deadline) {
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::byte, 4> prefix{std::byte(length & 0xFF), std::byte((length >> 8) & 0xFF),
                                        std::byte((length >> 16) & 0xFF), std::byte((length >> 24) & 0xFF)};
  TAVRIN_RETURN_IF_ERROR(connection.write_all(prefix.data(), prefix.size(), deadline));
  return connection.write_all(reinterpret_cast<const std::byte*>(body.data()), body.size(), deadline);
}

}  // namespace

// ---- Endpoint and request ----------------------------------------------------------------------------------

std::string activation_instance_key(std::string_view identifier, std::string_view user_sid, std::uint32_t session_id) {
  std::string text;
  text.append(identifier);
  text.push_back('\0');
  text.append(user_sid);
  text.push_back('\0');
  text.append(std::to_string(session_id));
  return sha256_hex(byte_view(text));
}

Result<ActivationEndpoint> activation_endpoint(std::string_view identifier) {
  ActivationEndpoint endpoint;
  TAVRIN_ASSIGN_OR_RETURN(endpoint.identity, platform::current_activation_identity());
  endpoint.instance_key =
      activation_instance_key(identifier, endpoint.identity.user_sid, endpoint.identity.session_id);
  TAVRIN_ASSIGN_OR_RETURN(endpoint.socket_path, platform::activation_socket_path(endpoint.instance_key));
  return endpoint;
}

Result<ActivationRequest> current_activation_request(const std::vector<std::string>& args) {
  ActivationRequest request;
  for (const std::string& arg : args) request.arguments.push_back(lossy_utf8(arg));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(errno_error("read the current working folder", ec.value()));
  request.working_directory = lossy_utf8(cwd.string());
  return request;
}

Result<std::string> encode_activation(const ActivationRequest& request) {
  const nlohmann::json body = nlohmann::json::array({request.arguments, request.working_directory});
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxActivationBody) return fail("Activation arguments exceed limit", "invalid_input");
  return text;
}

Result<ActivationRequest> decode_activation(std::string_view bytes) {
  if (bytes.size() > kMaxActivationBody) return fail("Activation arguments exceed limit", "invalid_data");
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return fail(std::move(parsed.error()).set_code("invalid_data"));
  const nlohmann::json& body = *parsed;
  auto shape_error = [] { return fail("invalid type: expected an array of [arguments, working folder]", "invalid_data"); };
  if (!body.is_array() || body.size() != 2 || !body[0].is_array() || !body[1].is_string()) return shape_error();
  ActivationRequest request;
  for (const nlohmann::json& arg : body[0]) {
    if (!arg.is_string()) return shape_error();
    request.arguments.push_back(arg.get<std::string>());
  }
  request.working_directory = body[1].get<std::string>();
  bool has_nul = request.working_directory.find('\0') != std::string::npos;
  for (const std::string& arg : request.arguments) has_nul = has_nul || arg.find('\0') != std::string::npos;
  if (request.arguments.empty() || has_nul) return fail("Invalid activation arguments", "invalid_data");
  return request;
}

// ---- Queue -------------------------------------------------------------------------------------------------

struct ActivationQueue::State {
  explicit State(std::size_t room) : capacity(room) {}
  const std::size_t capacity;
  std::mutex mutex;
  // Any, so that a receiver may wait on its stop token too.
  std::condition_variable_any changed;
  // Guarded by mutex.
  std::deque<ActivationRequest> waiting;
  bool sender_gone = false;
  bool receiver_gone = false;
};

std::pair<ActivationQueue::Sender, ActivationQueue::Receiver> ActivationQueue::create(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  return {Sender(state), Receiver(state)};
}

ActivationQueue::Sender::~Sender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
}

bool ActivationQueue::Sender::try_send(ActivationRequest request) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->waiting.size() >= state_->capacity) return false;
    state_->waiting.push_back(std::move(request));
  }
  state_->changed.notify_one();
  return true;
}

ActivationQueue::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->waiting.clear();
}

std::optional<ActivationRequest> ActivationQueue::Receiver::receive(std::stop_token stop) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, stop, [&] { return !state_->waiting.empty() || state_->sender_gone; });
  if (stop.stop_requested() || state_->waiting.empty()) return std::nullopt;
  ActivationRequest next = std::move(state_->waiting.front());
  state_->waiting.pop_front();
  return next;
}

// ---- Exchanges ---------------------------------------------------------------------------------------------

Error activation_error(const Error& cause) {
  std::string_view text = is_permission_denied(cause) ? kPermissionText : is_timed_out(cause) ? kTimedOutText : kGenericText;
  return Error(std::string(text) + "\n\nDetails: " + cause.what(), cause.code());
}

Status forward_activation(const ActivationEndpoint& endpoint, const ActivationRequest& request,
                          ActivationDeadline deadline) {
  // Encoded before connecting, so a refused request never keeps the owner waiting for a body.
  TAVRIN_ASSIGN_OR_RETURN(std::string body, encode_activation(request));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - endpoint.clock->monotonic_now());
  if (left.count() <= 0) return fail("Tavrin activation timed out", "timed_out");
  TAVRIN_ASSIGN_OR_RETURN(auto connection,
                          platform::connect_activation_socket(endpoint.socket_path, left, endpoint.clock));
  TAVRIN_RETURN_IF_ERROR(platform::verify_activation_peer(connection, endpoint.identity));
  // Nothing here keeps another process from raising its window, so the owner needs no foreground grant.
  TAVRIN_RETURN_IF_ERROR(write_length_prefixed(connection, body, deadline));
  std::byte ack{};
  TAVRIN_RETURN_IF_ERROR(connection.read_exact(&ack, 1, deadline));
  if (ack != std::byte{1}) return fail("Invalid activation acknowledgement", "invalid_data");
  return {};
}

Status accept_activation(const ActivationEndpoint& endpoint, platform::ActivationConnection& connection,
                         const ActivationQueue::Sender& queue, ActivationDeadline deadline) {
  TAVRIN_RETURN_IF_ERROR(platform::verify_activation_peer(connection, endpoint.identity));
  std::array<std::byte, 4> prefix{};
  TAVRIN_RETURN_IF_ERROR(connection.read_exact(prefix.data(), prefix.size(), deadline));
  const std::uint32_t length = std::to_integer<std::uint32_t>(prefix[0]) | std::to_integer<std::uint32_t>(prefix[1]) << 8 |
                               std::to_integer<std::uint32_t>(prefix[2]) << 16 |
                               std::to_integer<std::uint32_t>(prefix[3]) << 24;
  if (length == 0 || length > kMaxActivationBody) return fail("Invalid activation length", "invalid_data");
  std::string body(length, '\0');
  TAVRIN_RETURN_IF_ERROR(connection.read_exact(reinterpret_cast<std::byte*>(body.data()), body.size(), deadline));
  TAVRIN_ASSIGN_OR_RETURN(ActivationRequest request, decode_activation(body));
  if (!queue.try_send(std::move(request))) return fail("Activation queue unavailable", "other");
  const std::byte ack{1};
  return connection.write_all(&ack, 1, deadline);
}

Result<std::optional<platform::ActivationServer>> acquire_or_forward_activation(const ActivationEndpoint& endpoint,
                                                                                const ActivationRequest& request) {
  for (int attempt = 0;; ++attempt) {
    auto acquired = platform::acquire_activation_socket(endpoint.socket_path, endpoint.clock);
    if (!acquired) return fail(activation_error(acquired.error()));
    if (*acquired) return std::move(*acquired);
    auto forwarded = forward_activation(endpoint, request, endpoint.clock->monotonic_now() + endpoint.timings.exchange_limit);
    if (forwarded) return std::optional<platform::ActivationServer>();
    if (is_timed_out(forwarded.error())) {
      return fail(activation_error(Error("Tavrin activation timed out", "timed_out")));
    }
    // The owner ended between our lock attempt and the connect: try to become the owner once more.
    if (forwarded.error().code() == "not_found" && attempt == 0) continue;
    return fail(activation_error(forwarded.error()));
  }
}

// ---- Listener ----------------------------------------------------------------------------------------------

Task<void> serve_activation_requests(ActivationEndpoint endpoint, platform::ActivationServer server,
                                     ActivationQueue::Sender queue) {
  for (;;) {
    Status waited = co_await server.wait_for_client();
    std::optional<platform::ActivationConnection> connection;
    if (waited) {
      auto accepted = server.accept(0ms);
      if (!accepted) {
        waited = fail(std::move(accepted.error()));
      } else {
        connection = std::move(*accepted);
      }
    }
    if (!waited) {
      stderr_line("[single-instance] activation listener failed: " + waited.error().what());
      co_await sleep_for(kListenerRetry);
      continue;
    }
    if (!connection) continue;  // the client gave up before it was taken

    // One exchange at a time; its reads and writes are bounded by the deadline.
    auto exchange = [&endpoint, &queue, &connection] {
      const auto deadline = endpoint.clock->monotonic_now() + endpoint.timings.exchange_limit;
      Status accepted = accept_activation(endpoint, *connection, queue, deadline);
      if (!accepted) {
        if (!is_timed_out(accepted.error())) {
          stderr_line("[single-instance] activation rejected: " + accepted.error().what());
        }
        return;
      }
      std::byte ignored{};
      (void)connection->read_some(&ignored, 1, endpoint.clock->monotonic_now() + kCloseGrace);
    };
    co_await run_blocking(std::move(exchange));
  }
}

}  // namespace tavrin::app
