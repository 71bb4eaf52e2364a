// The activation exchange between desktop processes of one user session: the first start owns the
// activation socket and serves it; every later start connects, hands over its command line and working
// folder, waits for a one-byte acknowledgement and exits.
//
// Wire format, one request per connection: a 4-byte little-endian length (1 to 524,288), then that many
// bytes of compact JSON `[[arguments...],"working folder"]`; the owner answers the byte 1.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto endpoint, activation_endpoint("com.tavrin.desktop"));
//   TAVRIN_ASSIGN_OR_RETURN(auto owned, acquire_or_forward_activation(endpoint, request));
//   if (!owned) exit(0);  // handed over
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/single_instance.hpp"

namespace tavrin::app {

inline constexpr std::size_t kMaxActivationBody = 524288;
inline constexpr std::size_t kActivationQueueCapacity = 32;

struct ActivationRequest {
  std::vector<std::string> arguments;  // program path first
  std::string working_directory;
  friend bool operator==(const ActivationRequest&, const ActivationRequest&) = default;
};

// Computed once at start-up and only read afterwards.
// How long one exchange may take, on either side: a start whose owner does not answer gives up, and an
// owner drops a client that does not finish its request. Tests shorten it.
struct ActivationTimings {
  std::chrono::milliseconds exchange_limit{2000};
};

struct ActivationEndpoint {
  std::string instance_key;  // 64 lower-case hex digits
  std::filesystem::path socket_path;
  platform::ActivationIdentity identity;  // user, canonical executable, session
  ActivationTimings timings{};
  // What the exchanges' deadlines are read on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// SHA-256 of identifier, U+0000, user SID, U+0000, session in decimal, as lower-case hex: one key per
// (application, user, session).
std::string activation_instance_key(std::string_view identifier, std::string_view user_sid, std::uint32_t session_id);
[[nodiscard]] Result<ActivationEndpoint> activation_endpoint(std::string_view identifier);

// This process's command line and working folder, as Unicode text (invalid sequences become U+FFFD).
[[nodiscard]] Result<ActivationRequest> current_activation_request(const std::vector<std::string>& args);

// Error codes: "invalid_input" (encode: over the limit), "invalid_data" (decode: over the limit, not the
// expected shape, no arguments, U+0000 in a text).
[[nodiscard]] Result<std::string> encode_activation(const ActivationRequest& request);
[[nodiscard]] Result<ActivationRequest> decode_activation(std::string_view bytes);

// A bounded first-in first-out channel from the listener to the consumer. When the receiving side is
// gone, sends fail; when the sending side is gone, the receiver drains what is left and then ends.
class ActivationQueue {
 public:
  struct State;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // Without waiting: false when the queue is full or its receiver is gone.
    bool try_send(ActivationRequest request) const;

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // Blocks for the next request; nullopt once the sender is gone and nothing is left, or once `stop`
    // is requested.
    std::optional<ActivationRequest> receive(std::stop_token stop = {}) const;

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity = kActivationQueueCapacity);
};

// Owns the activation socket (the server is answered) or hands `request` to the owner (nullopt). The
// error is already worded for the user (see activation_error).
[[nodiscard]] Result<std::optional<platform::ActivationServer>> acquire_or_forward_activation(
    const ActivationEndpoint& endpoint, const ActivationRequest& request);

using ActivationDeadline = platform::ActivationConnection::Deadline;

// The client side of one exchange: connects, checks the owner, sends, reads the acknowledgement
// ("Invalid activation acknowledgement", code "invalid_data", for any byte but 1). No owner at all is
// code "not_found"; the deadline passing is code "timed_out".
[[nodiscard]] Status forward_activation(const ActivationEndpoint& endpoint, const ActivationRequest& request,
                                        ActivationDeadline deadline);

// The owner side of one exchange: checks the client, reads and decodes its request, queues it and
// acknowledges. A full or closed queue is "Activation queue unavailable" and gets no acknowledgement.
[[nodiscard]] Status accept_activation(const ActivationEndpoint& endpoint, platform::ActivationConnection& connection,
                                       const ActivationQueue::Sender& queue, ActivationDeadline deadline);

// The error shown to the user for a failed exchange: a sentence chosen by the kind of `cause`, two line
// breaks, "Details: " and the cause's text; the code stays the cause's.
Error activation_error(const Error& cause);

// The listener: serves one client at a time for as long as the task runs; failures are written to
// standard error and never end it. Abort the task to close the socket.
Task<void> serve_activation_requests(ActivationEndpoint endpoint, platform::ActivationServer server,
                                     ActivationQueue::Sender queue);

}  // namespace tavrin::app
