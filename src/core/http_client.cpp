#include "core/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/http_client_engine.hpp"
#include "core/http_client_lane.hpp"
#include "core/runtime.hpp"
#include "core/secret_wipe.hpp"

namespace tavrin {

namespace http_client_impl {

void abort_transfer(const std::shared_ptr<Transfer>& transfer) {
  transfer->engine->abort(transfer, cancelled_error().add_context(transfer->context));
}

// The client's engine for a request made on `caller`: the one on the context `caller` runs on.
Result<std::shared_ptr<Engine>> engine_for(ClientState& client, const Executor& caller) {
  const Executor base = pool_executor(caller);
  EngineHost& host = asio::use_service<EngineHost>(asio::query(base, asio::execution::context));
  std::lock_guard lock(client.engines_mutex);
  // Those of contexts that have ended were closed with them.
  std::erase_if(client.engines, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [context, engine] : client.engines) {
    if (!context.owner_before(host.token) && !host.token.owner_before(context)) return engine;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<Engine> engine, Engine::create(base, client.config.clock, client.config.lane_idle_limit));
  if (!host.add(engine)) return std::unexpected(shutting_down_error());
  client.engines.emplace_back(host.token, engine);
  return engine;
}

Result<std::shared_ptr<Transfer>> start_transfer(const std::shared_ptr<ClientState>& client,
                                                 HttpClientRequest request, std::shared_ptr<Engine> engine) {
  auto transfer = std::make_shared<Transfer>(client, std::move(request));
  transfer->engine = std::move(engine);
  TAVRIN_RETURN_IF_ERROR(prepare_transfer(*transfer));
  if (transfer->request.cancel) {
    if (transfer->request.cancel->cancelled()) {
      return std::unexpected(cancelled_error().add_context(transfer->context));
    }
    std::function<void()> abort = [weak = std::weak_ptr(transfer)] {
      if (auto transfer = weak.lock()) abort_transfer(transfer);
    };
    transfer->on_cancel.emplace(transfer->request.cancel->stop_token(), std::move(abort));
  }
  transfer->engine->start(transfer);
  return transfer;
}

// Aborts the transfer if the awaiting frame goes away before the stream takes it over.
struct AbortUnlessReleased {
  std::shared_ptr<Transfer> transfer;
  ~AbortUnlessReleased() {
    if (transfer) abort_transfer(transfer);
  }
};

enum class HeadState { waiting, ready, failed };

HeadState head_state(Transfer& transfer, Error* error) {
  std::lock_guard lock(transfer.mutex);
  if (transfer.head_ready) return HeadState::ready;
  if (transfer.done) {
    *error = transfer.error.value_or(Error("the response ended before its headers", "transport"));
    return HeadState::failed;
  }
  return HeadState::waiting;
}

enum class ChunkState { chunk, end, failed, waiting };

// Takes the next chunk if there is one, resuming a paused transfer once its backlog has drained. With a
// `limit`, a reader left waiting waits until then at most (see Transfer::wait_until); one that need not
// wait ends its last wait.
ChunkState take_chunk(const std::shared_ptr<Transfer>& transfer, std::string* chunk, Error* error,
                      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  bool resume = false;
  std::optional<std::chrono::steady_clock::time_point> arm_at;
  ChunkState state;
  {
    std::lock_guard lock(transfer->mutex);
    if (!transfer->chunks.empty()) {
      *chunk = std::move(transfer->chunks.front());
      transfer->chunks.pop_front();
      transfer->buffered -= chunk->size();
      if (transfer->paused && transfer->buffered < kMaxBufferedBody / 2) {
        transfer->paused = false;
        resume = true;
      }
      state = ChunkState::chunk;
    } else if (transfer->error) {
      *error = *transfer->error;
      state = ChunkState::failed;
    } else if (transfer->done) {
      state = ChunkState::end;
    } else {
      state = ChunkState::waiting;
    }
    if (state != ChunkState::waiting) {
      transfer->wait_until.reset();
    } else if (limit) {
      // A wait that began earlier (and was woken by nothing for this reader) keeps its end.
      if (!transfer->wait_until) transfer->wait_until = transfer->client->config.clock->monotonic_now() + *limit;
      if (!transfer->wait_timer_at || *transfer->wait_timer_at > *transfer->wait_until) {
        transfer->wait_timer_at = transfer->wait_until;
        arm_at = transfer->wait_until;
      }
    }
  }
  if (resume) transfer->engine->resume(transfer);
  if (arm_at) transfer->engine->arm_wait(transfer, *arm_at);
  return state;
}

// The response once its head has arrived (the guard lets go of the transfer then) or the failure;
// nothing while the transfer is still waiting.
std::optional<Result<HttpBodyStream>> poll_head(AbortUnlessReleased& guard) {
  Error error;
  switch (head_state(*guard.transfer, &error)) {
    case HeadState::ready:
      return Result<HttpBodyStream>(HttpBodyStream(std::exchange(guard.transfer, nullptr)));
    case HeadState::failed:
      return Result<HttpBodyStream>(std::unexpected(std::move(error)));
    case HeadState::waiting:
      break;
  }
  return std::nullopt;
}

Task<Result<HttpBodyStream>> await_head(std::shared_ptr<Transfer> transfer) {
  AbortUnlessReleased guard{transfer};
  for (;;) {
    if (std::optional<Result<HttpBodyStream>> ready = poll_head(guard)) co_return std::move(*ready);
    Status woken = co_await transfer->changed.wait();
    if (!woken) co_return std::unexpected(cancelled_error().add_context(transfer->context));
  }
}

using ChunkResult = Result<std::optional<std::string>>;

// The next chunk, the end of the body (nothing inside) or the failure; nothing at all while the
// transfer is still waiting for data.
std::optional<ChunkResult> poll_chunk(const std::shared_ptr<Transfer>& transfer,
                                      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  std::string chunk;
  Error error;
  switch (take_chunk(transfer, &chunk, &error, limit)) {
    case ChunkState::chunk:
      return ChunkResult(std::move(chunk));
    case ChunkState::end:
      return ChunkResult(std::nullopt);
    case ChunkState::failed:
      return ChunkResult(std::unexpected(std::move(error)));
    case ChunkState::waiting:
      break;
  }
  return std::nullopt;
}

Task<ChunkResult> await_chunk(std::shared_ptr<Transfer> transfer,
                              std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  for (;;) {
    if (std::optional<ChunkResult> ready = poll_chunk(transfer, limit)) co_return std::move(*ready);
    Status woken = co_await transfer->changed.wait();
    if (!woken) {
      abort_transfer(transfer);
      co_return std::unexpected(cancelled_error().add_context(transfer->context));
    }
  }
}

Error too_large_error(const Transfer& transfer) {
  return Error(fmt::format("the answer is larger than {} bytes", transfer.request.max_body), "too_large")
      .add_context(transfer.context);
}

bool body_fits(std::size_t cap, const HttpHeaders& headers, bool head_request, std::size_t kept, std::size_t more) {
  if (cap == 0) return true;
  if (kept == 0 && more == 0 && !head_request) {
    const std::optional<std::string_view> announced = headers.get("content-length");
    std::size_t length = 0;
    if (announced && !announced->empty() &&
        std::from_chars(announced->data(), announced->data() + announced->size(), length).ec == std::errc{} &&
        length > cap) {
      return false;
    }
  }
  return more <= cap && kept <= cap - more;
}

bool body_fits(const Transfer& transfer, std::size_t kept, std::size_t more) {
  return body_fits(transfer.request.max_body, transfer.headers, transfer.request.method == "HEAD", kept, more);
}

Task<Result<std::string>> await_all(std::shared_ptr<Transfer> transfer) {
  std::string body;
  if (!body_fits(*transfer, 0, 0)) {
    abort_transfer(transfer);
    co_return std::unexpected(too_large_error(*transfer));
  }
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await await_chunk(transfer);
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) co_return body;
    if (!body_fits(*transfer, body.size(), (*chunk)->size())) {
      abort_transfer(transfer);
      co_return std::unexpected(too_large_error(*transfer));
    }
    body.append(**chunk);
  }
}

Task<Result<HttpClientResponse>> await_response(Task<Result<HttpBodyStream>> opening) {
  Result<HttpBodyStream> stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  Result<std::string> body = co_await stream->read_all();
  if (!body) co_return std::unexpected(std::move(body).error());
  HttpClientResponse response;
  response.status = stream->status();
  response.headers = stream->headers();
  response.body = std::move(*body);
  co_return response;
}

template <class T>
Task<Result<T>> ready_error(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace http_client_impl

using namespace http_client_impl;

// ---- HttpClientRequest ----

HttpClientRequest::HttpClientRequest(std::string method, std::string url)
    : method(std::move(method)), url(std::move(url)) {}

HttpClientRequest::~HttpClientRequest() {
  for (HttpRequestHeader& header : headers) {
    if (header.sensitive) wipe_string(header.value);
  }
  if (secret_body) wipe_string(body);
}

HttpClientRequest& HttpClientRequest::set_header(std::string name, std::string value, HeaderValue kind) {
  headers.push_back({std::move(name), std::move(value), kind == HeaderValue::sensitive});
  return *this;
}

std::string HttpClientRequest::describe_headers() const {
  std::string text;
  for (const auto& header : headers) {
    text += fmt::format("{}: {}\n", header.name, header.sensitive ? "[redacted]" : header.value);
  }
  return text;
}

// ---- HttpBodyStream ----

HttpBodyStream::HttpBodyStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

HttpBodyStream::HttpBodyStream(std::shared_ptr<LaneExchange> exchange) : lane_(std::move(exchange)) {}

HttpBodyStream::~HttpBodyStream() { cancel(); }

HttpBodyStream::HttpBodyStream(HttpBodyStream&&) noexcept = default;

HttpBodyStream& HttpBodyStream::operator=(HttpBodyStream&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    lane_ = std::move(other.lane_);
  }
  return *this;
}

int HttpBodyStream::status() const { return lane_ ? lane_status(*lane_) : transfer_->status; }

const HttpHeaders& HttpBodyStream::headers() const { return lane_ ? lane_headers(*lane_) : transfer_->headers; }

Task<Result<std::optional<std::string>>> HttpBodyStream::next() {
  if (lane_) return lane_next(lane_, std::nullopt);
  return await_chunk(transfer_);
}

Task<Result<std::optional<std::string>>> HttpBodyStream::next_within(std::chrono::steady_clock::duration limit) {
  if (lane_) return lane_next(lane_, limit);
  return await_chunk(transfer_, limit);
}

Result<std::optional<std::string>> HttpBodyStream::next_blocking() {
  if (lane_) return lane_next_blocking(lane_);
  for (;;) {
    if (std::optional<ChunkResult> ready = poll_chunk(transfer_)) return std::move(*ready);
    transfer_->changed.wait_blocking();
  }
}

std::optional<Result<std::optional<std::string>>> HttpBodyStream::next_at_hand() {
  if (lane_) return lane_next_at_hand(*lane_);
  return poll_chunk(transfer_);
}

Task<Result<std::string>> HttpBodyStream::read_all() {
  if (lane_) return lane_read_all(lane_);
  return await_all(transfer_);
}

Result<std::string> HttpBodyStream::read_all_blocking() {
  if (lane_) return lane_read_all_blocking(lane_);
  std::string body;
  if (!body_fits(*transfer_, 0, 0)) {
    abort_transfer(transfer_);
    return std::unexpected(too_large_error(*transfer_));
  }
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> chunk, next_blocking());
    if (!chunk) return body;
    if (!body_fits(*transfer_, body.size(), chunk->size())) {
      abort_transfer(transfer_);
      return std::unexpected(too_large_error(*transfer_));
    }
    body.append(*chunk);
  }
}

void HttpBodyStream::cancel() {
  if (lane_) {
    lane_cancel(lane_);
    return;
  }
  if (!transfer_) return;
  bool done;
  {
    std::lock_guard lock(transfer_->mutex);
    done = transfer_->done;
  }
  if (!done) abort_transfer(transfer_);
}

namespace {

Task<Status> read_rest_of_body(HttpBodyStream& stream, std::size_t max_bytes) {
  std::size_t seen = 0;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) co_return Status{};
    seen += (*chunk)->size();
    if (seen > max_bytes) co_return fail("the rest of the body is too large", "cancelled");
  }
}

Task<void> drain_body(HttpBodyStream stream, std::chrono::milliseconds limit, std::size_t max_bytes) {
  Task<Status> reading = read_rest_of_body(stream, max_bytes);
  (void)co_await with_timeout(std::move(reading), limit);
  // Whatever is still unfinished is cut as the stream goes.
}

}  // namespace

void HttpBodyStream::finish_in_background(std::chrono::milliseconds limit, std::size_t max_bytes) && {
  if (lane_) {
    lane_finish_in_background(std::move(lane_), limit, max_bytes);
    return;
  }
  if (!transfer_) return;
  {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->done) return;
  }
  // On the context that runs the transfer, whose end cuts what is left.
  const std::optional<Executor> pool = transfer_->engine ? transfer_->engine->pool() : std::nullopt;
  if (!pool) return;
  spawn(*pool, drain_body(std::move(*this), limit, max_bytes), "http body drain");
}

// ---- HttpClient ----

HttpEnvironment read_http_environment(std::shared_ptr<ExtraCaFiles> ca_files) {
  auto value = [](const char* name) {
    const char* set = std::getenv(name);
    return std::string(set ? set : "");
  };
  return {.extra_ca_file = value("TAVRIN_EXTRA_CA_FILE"), .resolve = value("TAVRIN_RESOLVE"), .ca_files = std::move(ca_files)};
}

std::optional<std::string> extra_ca_file_problem(const HttpEnvironment& environment) {
  Result<std::string> pem = http_client_impl::read_environment_ca(environment);
  if (pem) return std::nullopt;
  std::string reason = pem.error().what();
  if (reason.starts_with("TAVRIN_EXTRA_CA_FILE")) reason.erase(0, std::string_view("TAVRIN_EXTRA_CA_FILE").size());
  while (!reason.empty() && (reason.front() == ' ' || reason.front() == ':')) reason.erase(0, 1);
  return fmt::format(
      "TAVRIN_EXTRA_CA_FILE names {}, which cannot be used ({}); going on with the system's certificates only. "
      "Point TAVRIN_EXTRA_CA_FILE at a readable PEM file of certificates, or unset it.",
      environment.extra_ca_file, reason);
}

HttpClient::HttpClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

Result<HttpClient> HttpClient::create(HttpClientConfig config) {
  TAVRIN_RETURN_IF_ERROR(init_curl());
  auto state = std::make_shared<ClientState>();
  const HttpEnvironment environment = config.environment ? *config.environment : read_http_environment(nullptr);
  TAVRIN_RETURN_IF_ERROR(http_client_impl::apply_environment(config, environment));
  TAVRIN_ASSIGN_OR_RETURN(state->environment_ca_pem, http_client_impl::environment_ca_for_client(environment));

  CurlSlist fixed;
  CurlSlist connect_to;
  auto append = [](CurlSlist& list, const std::string& line) -> Status {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail("out of memory");
    (void)list.release();
    list.reset(next);
    return {};
  };
  for (const auto& entry : config.fixed_addresses) {
    const bool host_ok = is_token(entry.host) && entry.host.find(':') == std::string::npos;
    if (!host_ok || entry.port == 0) return fail("invalid fixed address for " + entry.host);
    std::vector<std::string_view> all{entry.address};
    all.insert(all.end(), entry.more_addresses.begin(), entry.more_addresses.end());
    std::string addresses;
    for (std::string_view one : all) {
      const bool address_ok = !one.empty() && one.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
      if (!address_ok) return fail("invalid fixed address for " + entry.host);
      if (!addresses.empty()) addresses += ',';
      addresses += one.find(':') != std::string_view::npos ? fmt::format("[{}]", one) : std::string(one);
    }
    if (entry.connect_port == 0) {
      TAVRIN_RETURN_IF_ERROR(append(fixed, fmt::format("{}:{}:{}", entry.host, entry.port, addresses)));
    } else if (entry.more_addresses.empty()) {
      TAVRIN_RETURN_IF_ERROR(append(connect_to, fmt::format("{}:{}:{}:{}", entry.host, entry.port, addresses, entry.connect_port)));
    } else {
      // A connect-to names one address: several go in as the host's own at the other port, which curl then
      // looks up and tries in turn.
      TAVRIN_RETURN_IF_ERROR(append(fixed, fmt::format("{}:{}:{}", entry.host, entry.connect_port, addresses)));
      TAVRIN_RETURN_IF_ERROR(append(connect_to, fmt::format("{}:{}::{}", entry.host, entry.port, entry.connect_port)));
    }
  }
  if (config.proxy == ProxyMode::explicit_url && config.proxy_url.empty()) return fail("proxy URL missing");
  if (!config.extra_ca_pem.empty()) TAVRIN_RETURN_IF_ERROR(check_pem_certificates(config.extra_ca_pem));
  if (!state->environment_ca_pem.empty()) {
    state->extra_ca_pem_with_environment = config.extra_ca_pem;
    if (!config.extra_ca_pem.empty()) state->extra_ca_pem_with_environment += "\n";
    state->extra_ca_pem_with_environment += state->environment_ca_pem;
  }
  if (!config.extra_ca_pem.empty() || !state->environment_ca_pem.empty() || !config.system_roots) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version) return fail("TLS is not available");
  }

  state->fixed_addresses = std::move(fixed);
  state->connect_to = std::move(connect_to);
  if (config.proxy == ProxyMode::system) {
    state->proxy_variables =
        config.proxy_variables ? config.proxy_variables : remembered_proxy_variables(process_environment_lookup());
  }
  state->config = std::move(config);
  return HttpClient(std::move(state));
}

namespace http_client_impl {

Task<Result<HttpBodyStream>> open_here(std::shared_ptr<ClientState> client, HttpClientRequest request) {
  const Executor caller = co_await asio::this_coro::executor;
  if (client->config.loopback_lanes) {
    if (std::shared_ptr<const LaneTarget> target = lane_target(*client, request)) {
      if (std::shared_ptr<LanePool> pool = lane_pool_for(*client, caller)) {
        co_return co_await open_on_lane(std::move(client), std::move(request), std::move(target), std::move(pool));
      }
    }
  }
  Result<std::shared_ptr<Engine>> engine = engine_for(*client, caller);
  if (!engine) co_return std::unexpected(std::move(engine).error());
  Result<std::shared_ptr<Transfer>> transfer = start_transfer(client, std::move(request), std::move(*engine));
  if (!transfer) co_return std::unexpected(std::move(transfer).error());
  co_return co_await await_head(std::move(*transfer));
}

}  // namespace http_client_impl

Task<Result<HttpBodyStream>> HttpClient::open(HttpClientRequest request) const {
  return http_client_impl::open_here(state_, std::move(request));
}

Task<Result<HttpClientResponse>> HttpClient::send(HttpClientRequest request) const {
  return await_response(open(std::move(request)));
}

Result<HttpBodyStream> HttpClient::open_blocking(HttpClientRequest request, std::optional<Executor> on) const {
  // A thread that runs no runtime has the transfer run elsewhere: by default on the process's runtime, which
  // only programs that call these (tests, benchmarks) ever start.
  const Executor executor = on ? *on : Runtime::global().executor();
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<Engine> engine, engine_for(*state_, executor));
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<Transfer> transfer, start_transfer(state_, std::move(request), std::move(engine)));
  AbortUnlessReleased guard{transfer};
  for (;;) {
    if (std::optional<Result<HttpBodyStream>> ready = poll_head(guard)) return std::move(*ready);
    transfer->changed.wait_blocking();
  }
}

Result<HttpClientResponse> HttpClient::send_blocking(HttpClientRequest request, std::optional<Executor> on) const {
  TAVRIN_ASSIGN_OR_RETURN(HttpBodyStream stream, open_blocking(std::move(request), std::move(on)));
  TAVRIN_ASSIGN_OR_RETURN(std::string body, stream.read_all_blocking());
  HttpClientResponse response;
  response.status = stream.status();
  response.headers = stream.headers();
  response.body = std::move(body);
  return response;
}

const HttpClientConfig& HttpClient::config() const { return state_->config; }

}  // namespace tavrin
