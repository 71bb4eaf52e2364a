#include "analytics/client.hpp"

#include <algorithm>
#include <utility>

#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;

constexpr TimingMember<AnalyticsTimings> kTimingMembers[] = {
    {"analytics_request_timeout_ms", &AnalyticsTimings::request_timeout},
    {"analytics_flush_interval_ms", &AnalyticsTimings::flush_interval},
    {"analytics_shutdown_delivery_ms", &AnalyticsTimings::shutdown_delivery},
    {"analytics_heartbeat_ms", &AnalyticsTimings::heartbeat},
    {"analytics_consent_wait_ms", &AnalyticsTimings::consent_wait},
};

constexpr std::string_view kEndpointRefused = "Remote service URLs must use https without credentials or fragments";

// Answers worth a second attempt: the service or the way to it failed, not the request.
bool worth_retrying(const Result<HttpClientResponse>& answer) {
  if (answer) return answer->status >= 500;
  return answer.error().code() == "timeout" || is_connect_failure(answer.error());
}

}  // namespace

AnalyticsTimings analytics_timings(const TimingOverrides& overrides) {
  return overrides.shortened<AnalyticsTimings>(kTimingMembers);
}

bool is_analytics_timing(std::string_view name) { return lists_timing(kTimingMembers, name); }

json batch_element(const ClientEvent& event) {
  return json{{"event", event.name},
              {"distinct_id", event.distinct_id},
              {"properties", event.properties},
              {"timestamp", format_rfc3339(std::max<std::int64_t>(event.timestamp_ms, 0))},
              {"uuid", event.uuid}};
}

std::optional<ClientEvent> send_filter(ClientEvent event, bool enabled, bool production) {
  if (!enabled) return std::nullopt;
  if (!event.properties.is_object()) event.properties = json::object();
  // The client's own exposure events carry no consent state; the program's own ones do.
  if (event.name == "$feature_flag_called" && !event.properties.contains("consent_state")) return std::nullopt;
  event.properties["app_id"] = "tavrin_desktop";
  if (!event.properties.contains("environment")) event.properties["environment"] = production ? "production" : "development";
  return event;
}

AnalyticsClientOptions build_analytics_client_options(std::string project_key, std::string host,
                                                      bool full_consent, bool production,
                                                      std::shared_ptr<std::atomic<bool>> enabled) {
  AnalyticsClientOptions options;
  options.project_key = std::move(project_key);
  options.host = std::move(host);
  options.batch_size = 20;
  options.retry_limit = 1;
  options.disable_geoip = !full_consent;
  options.filters.push_back([enabled = std::move(enabled), production](ClientEvent event) {
    return send_filter(std::move(event), enabled->load(), production);
  });
  return options;
}

Result<std::string> check_https_endpoint(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || text[i] == '\\' || c1) return fail(std::string(kEndpointRefused));
  }
  // A URL parser drops blanks around the address; inside it they make no URL.
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  const std::string address(text);
  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail(std::string(kEndpointRefused));
  }
  const std::optional<std::string> scheme = curl_url_part(url.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = curl_url_part(url.get(), CURLUPART_HOST);
  if (!scheme || ascii_lower(*scheme) != "https" || !host || host->empty() ||
      curl_url_part(url.get(), CURLUPART_USER) || curl_url_part(url.get(), CURLUPART_PASSWORD) ||
      curl_url_part(url.get(), CURLUPART_FRAGMENT) || address.find('#') != std::string::npos) {
    return fail(std::string(kEndpointRefused));
  }
  // The parser reports no empty query; past the host a '?' can only begin one.
  if (curl_url_part(url.get(), CURLUPART_QUERY) || address.find('?') != std::string::npos) {
    return fail(std::string("HTTPS endpoint must not contain a query"));
  }
  std::optional<std::string> origin = curl_url_part(url.get(), CURLUPART_URL);
  if (!origin) return fail(std::string("Invalid HTTPS endpoint"));
  while (origin->ends_with('/')) origin->pop_back();
  return *origin;
}

AnalyticsClient::AnalyticsClient(AnalyticsClientOptions options, HttpClient http)
    : options_(std::move(options)), http_(std::move(http)) {}

AnalyticsClient::~AnalyticsClient() = default;

Result<std::shared_ptr<AnalyticsClient>> AnalyticsClient::create(AnalyticsClientOptions options) {
  HttpClientConfig config = options.http;
  config.total_timeout = options.timings.request_timeout;
  config.connect_timeout = options.timings.request_timeout;
  TAVRIN_ASSIGN_OR_RETURN(HttpClient http, HttpClient::create(std::move(config)));
  if (options.batch_size == 0) options.batch_size = 1;
  return std::shared_ptr<AnalyticsClient>(new AnalyticsClient(std::move(options), std::move(http)));
}

void AnalyticsClient::start(const Executor& executor) {
  {
    std::lock_guard lock(mutex_);
    if (started_ || shutting_down_) return;
    started_ = true;
  }
  // The worker holds the client until it ends, whoever lets go of it meanwhile.
  spawn(make_own_strand(executor), run_worker(shared_from_this()), "analytics delivery");
}

bool AnalyticsClient::has_worker() const {
  std::lock_guard lock(mutex_);
  return started_ && !finished_.load();
}

Status AnalyticsClient::capture(ClientEvent event) {
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return fail("the analytics client has shut down");
    queue_.push_back(std::move(event));
    full = queue_.size() >= options_.batch_size;
  }
  if (full) wake_.set();
  return {};
}

std::vector<ClientEvent> AnalyticsClient::queued() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

std::vector<ClientEvent> AnalyticsClient::take_queued() {
  std::lock_guard lock(mutex_);
  std::vector<ClientEvent> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return taken;
}

Task<void> AnalyticsClient::shutdown() {
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    if (!started_) co_return;
    ask = !shutdown_sent_;
    shutdown_sent_ = true;
  }
  if (ask) {
    wake_.set();
    if (!finished_.load()) {
      auto waited = co_await with_timeout(finished_event_.wait(), options_.timings.shutdown_delivery);
      // Past the delivery time: what is still in flight or queued is given up.
      if (!waited && !finished_.load()) cancel_.cancel();
    }
  }
  while (!finished_.load()) (void)co_await finished_event_.wait();
}

Task<void> AnalyticsClient::flush() {
  auto answered = std::make_shared<AsyncEvent>();
  {
    std::lock_guard lock(mutex_);
    if (!started_ || finished_.load()) co_return;
    flush_waiters_.push_back(answered);
  }
  wake_.set();
  Task<Status> waiting = answered->wait();
  (void)co_await with_timeout(std::move(waiting), options_.timings.consent_wait);
}

Result<FlagValues> read_flag_answer(const json& answer, const std::vector<std::string>& keys) {
  if (!answer.is_object()) return fail("the flag answer is not an object");
  FlagValues values;
  if (auto flags = answer.find("flags"); flags != answer.end() && flags->is_object()) {
    for (const auto& key : keys) {
      auto flag = flags->find(key);
      if (flag == flags->end() || !flag->is_object()) continue;
      // The answer comes from the network: an "enabled" that is not a boolean counts as off.
      const auto enabled_at = flag->find("enabled");
      const bool enabled = enabled_at != flag->end() && enabled_at->is_boolean() && enabled_at->get<bool>();
      auto variant = flag->find("variant");
      if (enabled && variant != flag->end() && variant->is_string()) {
        values[key] = *variant;
      } else {
        values[key] = enabled;
      }
    }
    return values;
  }
  if (auto flags = answer.find("featureFlags"); flags != answer.end() && flags->is_object()) {
    for (const auto& key : keys) {
      auto flag = flags->find(key);
      if (flag != flags->end() && (flag->is_string() || flag->is_boolean())) values[key] = *flag;
    }
    return values;
  }
  return fail("the flag answer holds no flags");
}

Task<Result<FlagValues>> AnalyticsClient::query_flags(std::string distinct_id, std::vector<std::string> keys) {
  json body{{"api_key", options_.project_key},
            {"distinct_id", distinct_id},
            {"flag_keys_to_evaluate", keys},
            {"disable_geoip", options_.disable_geoip}};
  HttpClientRequest request("POST", options_.host + "/flags/?v=2");
  request.set_header("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout = options_.timings.consent_wait;
  request.cancel = cancel_;
  Task<Result<HttpClientResponse>> sending = http_.send(std::move(request));
  auto answer = co_await with_timeout(std::move(sending), options_.timings.consent_wait);
  std::string failure;
  if (!answer) {
    failure = answer.error().what();
  } else if (answer->status < 200 || answer->status >= 300) {
    failure = "status " + std::to_string(answer->status);
  } else if (auto values = read_flag_answer(tavrin::parse_json_or_discarded(answer->body), keys)) {
    co_return std::move(*values);
  } else {
    failure = values.error().what();
  }
  // No flag definitions are held here, so the local results are empty and the query fails. The line is
  // the client's own diagnostic, for the log alone: the user loses nothing, the flags are asked again.
  Logger("analytics").line(LogLevel::warn, "/flags fetch failed; returning snapshot from local results only",
                           LogReach::log_only);
  co_return fail("flag query failed: " + failure);
}

Task<void> AnalyticsClient::run_worker(std::shared_ptr<AnalyticsClient> /*self*/) {
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return shutting_down_;
  };
  while (!stopping()) {
    const Clock& clock = *options_.http.clock;
    const auto deadline = clock.monotonic_now() + options_.timings.flush_interval;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (shutting_down_ || queue_.size() >= options_.batch_size || !flush_waiters_.empty()) break;
      }
      const auto left = deadline - clock.monotonic_now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      (void)co_await with_timeout(wake_.wait(), left);
    }
    std::vector<std::shared_ptr<AsyncEvent>> flushing;
    {
      std::lock_guard lock(mutex_);
      flushing.swap(flush_waiters_);
    }
    while (!cancel_.cancelled()) {
      // Awaited on a statement of its own: GCC 12 can misread a value awaited inside a && condition.
      const bool more = co_await send_one_batch(cancel_);
      if (!more) break;
    }
    for (const auto& waiter : flushing) waiter->set();
  }
  while (!cancel_.cancelled()) {
    const bool more = co_await send_one_batch(cancel_);
    if (!more) break;
  }
  {
    std::lock_guard lock(mutex_);
    if (cancel_.cancelled() && !queue_.empty()) {
      log_warn("analytics", "{} events not delivered before shutdown", queue_.size());
      queue_.clear();
    }
  }
  std::vector<std::shared_ptr<AsyncEvent>> flushing;
  {
    std::lock_guard lock(mutex_);
    flushing.swap(flush_waiters_);
    finished_.store(true);
  }
  for (const auto& waiter : flushing) waiter->set();
  finished_event_.set();
}

Task<bool> AnalyticsClient::send_one_batch(const CancelToken& cancel) {
  std::vector<ClientEvent> batch;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && batch.size() < options_.batch_size) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  if (batch.empty()) co_return false;
  std::vector<ClientEvent> passing = filtered(std::move(batch));
  if (!passing.empty()) co_await post_batch(std::move(passing), cancel);
  co_return true;
}

std::vector<ClientEvent> AnalyticsClient::filtered(std::vector<ClientEvent> events) const {
  std::vector<ClientEvent> passing;
  for (auto& event : events) {
    std::optional<ClientEvent> kept = std::move(event);
    for (const auto& filter : options_.filters) {
      if (!kept) break;
      kept = filter(std::move(*kept));
    }
    if (kept) passing.push_back(std::move(*kept));
  }
  return passing;
}

Task<void> AnalyticsClient::post_batch(std::vector<ClientEvent> events, const CancelToken& cancel) {
  std::string outcome;
  for (int attempt = 0; attempt <= options_.retry_limit; ++attempt) {
    if (cancel.cancelled()) {
      outcome = "cancelled";
      break;
    }
    // A retry sends the events again: one the filters drop by now (analytics switched off while the
    // first attempt failed) does not leave.
    if (attempt > 0) {
      events = filtered(std::move(events));
      if (events.empty()) co_return;
    }
    json elements = json::array();
    for (auto& event : events) {
      if (options_.disable_geoip) event.properties["$geoip_disable"] = true;
      elements.push_back(batch_element(event));
    }
    const std::string body = json{{"api_key", options_.project_key}, {"batch", std::move(elements)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    HttpClientRequest request("POST", options_.host + "/batch/");
    request.set_header("Content-Type", "application/json");
    request.body = body;
    request.timeout = options_.timings.request_timeout;
    request.cancel = cancel;
    auto answer = co_await http_.send(std::move(request));
    if (answer && answer->status >= 200 && answer->status < 300) co_return;
    outcome = answer ? "status " + std::to_string(answer->status) : answer.error().what();
    if (!worth_retrying(answer)) break;
  }
  log_warn("analytics", "dropped a batch of {} events: {}", events.size(), outcome);
}

}  // namespace tavrin::analytics
