// The server half of signed memory IPC requests. Every request to the memory bridge except GET /healthz
// carries a sealed envelope of {"timestamp", "body"} bound to its method and target; the check opens it,
// refuses stale and replayed requests, hands the plain body to the routes and seals their answer into
// a {"status", "body"} reply bound to the same method, target and the request's nonce. A refusal never
// says which check failed.
//
//   auto state = std::make_shared<SignedRequestState>(std::move(key));
//   ExactRoutes routes;
//   routes.add("POST", "/v1/memory/recall", recall);
//   LocalService service = signed_local_service(state, routes.handler());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "local_tls/transport.hpp"

namespace tavrin::ipc {

// The request body as sent (the envelope JSON) and the time it may take to arrive.
inline constexpr std::size_t kMaxSignedRequestEnvelope = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kSignedRequestBodyTimeout{5};
// The opened {"timestamp", "body"} text.
inline constexpr std::size_t kMaxSignedRequestPlaintext = 4 * 1024 * 1024;
// A request's timestamp may be this far ahead of or behind the bridge's clock, in seconds, bounds included.
inline constexpr std::uint64_t kClockSkewAhead = 30;
inline constexpr std::uint64_t kClockSkewBehind = 300;
// Accepted nonces are remembered a little longer than any timestamp stays acceptable, so a replay is
// always refused by one check or the other; the store's size bounds its memory.
inline constexpr std::uint64_t kReplayRetention = 330;
inline constexpr std::size_t kReplayCapacity = 16384;

struct NonceHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const EnvelopeNonce& nonce) const noexcept;
};

// One per memory bridge, shared by all its requests.
class SignedRequestState {
 public:
  // Requests are timed in whole Unix seconds of `clock`'s wall clock.
  explicit SignedRequestState(IpcKey key, std::shared_ptr<const Clock> clock = shared_real_clock());
  SignedRequestState(const SignedRequestState&) = delete;
  SignedRequestState& operator=(const SignedRequestState&) = delete;

  enum class Admission { accepted, replayed, store_full };

  const IpcKey& key() const noexcept { return key_; }
  std::uint64_t now() const { return unix_seconds(clock_->system_now()); }
  // Drops expired entries, then records `nonce` as accepted at `now` unless it is there already or the
  // store is full.
  Admission admit(const EnvelopeNonce& nonce, std::uint64_t now);
  std::size_t replay_entries();

 private:
  // Constant after construction; read without the lock.
  IpcKey key_;
  std::shared_ptr<const Clock> clock_;

  std::mutex mutex_;
  // State below is protected by mutex_: the nonce of every accepted request with the time it was accepted,
  // and the same entries ordered by that time, so that pruning visits only the expired ones.
  std::unordered_map<EnvelopeNonce, std::uint64_t, NonceHash> replay_;
  std::multimap<std::uint64_t, EnvelopeNonce> replay_by_time_;
};

enum class SignedRequestRefusal {
  rejected,           // answered 401
  replay_store_full,  // answered 429 with retry-after
};

// Opens and checks one request envelope; answers its decoded body. A refused request leaves the replay
// store as it was, apart from dropping expired entries once the request got that far.
[[nodiscard]] std::expected<std::string, SignedRequestRefusal> open_signed_request(SignedRequestState& state,
                                                                                   std::string_view method,
                                                                                   std::string_view target,
                                                                                   const Envelope& envelope);

// The check in front of `routes`, for one request whose body the server has already read.
Task<HttpResponse> require_signed_request(std::shared_ptr<SignedRequestState> state, const HttpRequest& request,
                                          HttpHandler routes);

// A route table of exact paths behind the check (the memory API has no path parameters): an unknown path
// answers 404, a known path with another method 405 with "Allow".
class ExactRoutes {
 public:
  void add(std::string method, std::string path, HttpHandler handler);
  HttpHandler handler() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

// A loopback service whose every request, of any method on any path, goes through
// require_signed_request to `routes`. A body over 8 MiB is answered 400 before it is read, and so is one
// that takes longer than 5 seconds to arrive.
local_tls::LocalService signed_local_service(std::shared_ptr<SignedRequestState> state, HttpHandler routes);

}  // namespace tavrin::ipc
