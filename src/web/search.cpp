#include "web/search.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "core/code_points.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "web/extract.hpp"
#include "web/search_results.hpp"

namespace tavrin::web {
namespace {

using nlohmann::json;

constexpr std::string_view kCloudProvider = "OpenRouter";
constexpr std::string_view kFallbackProvider = "DuckDuckGo";

// Only a non-negative JSON integer counts; anything else is the default. Then 0 becomes 1, above 10 becomes 10.
int requested_count(const json& arguments) {
  auto count = arguments.find("count");
  if (count == arguments.end() || !count->is_number_integer()) return kDefaultSearchCount;
  std::uint64_t wanted = 0;
  if (count->is_number_unsigned()) {
    wanted = count->get<std::uint64_t>();
  } else {
    const std::int64_t value = count->get<std::int64_t>();
    if (value < 0) return kDefaultSearchCount;
    wanted = static_cast<std::uint64_t>(value);
  }
  return static_cast<int>(std::clamp<std::uint64_t>(wanted, 1, kMaxSearchCount));
}

std::string cloud_prompt(std::string_view query) {
  return "Search the web for: " + std::string(query) + "\n\nReturn the most relevant, current results.";
}

json cloud_request_body(std::string_view query, int count) {
  json message = json::object();
  message["role"] = "user";
  message["content"] = cloud_prompt(query);
  json plugin = json::object();
  plugin["id"] = "web";
  plugin["max_results"] = count;
  json body = json::object();
  body["model"] = "tavrin:auto";
  body["messages"] = json::array({std::move(message)});
  body["plugins"] = json::array({std::move(plugin)});
  return body;
}

// The completion's own outcome wrapped, so that the only error the deadline around it can give is its own.
struct CloudAnswer {
  Result<json> reply;
};

Task<CloudAnswer> ask_cloud(CloudCompletion complete, json body) {
  Result<json> reply = co_await complete("web-search", std::move(body));
  co_return CloudAnswer{std::move(reply)};
}

std::chrono::milliseconds random_jitter(std::chrono::milliseconds max) {
  if (max.count() <= 0) return std::chrono::milliseconds(0);
  // Seeded afresh for each pause: a retry is rare, and no generator is shared between searches.
  std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(0, max.count());
  return std::chrono::milliseconds(pick(generator));
}

// The client words a refused or unresolved connection as curl does ("Couldn't connect to server"); the search
// calls it a connection failure, which is worth another attempt.
std::string attempt_error_text(const Error& error) {
  if (is_connect_failure(error)) return "connection failed: " + error.what();
  return error.what();
}

// One attempt at one endpoint, on a client of its own.
Task<Result<std::string>> fetch_once(std::string target, std::chrono::milliseconds timeout,
                                     std::optional<HttpEnvironment> http) {
  HttpClientConfig config = no_redirect_http_client_builder();
  config.environment = std::move(http);
  config.follow_redirects = true;
  config.max_redirects = 10;
  config.total_timeout = timeout;
  Result<HttpClient> client = HttpClient::create(std::move(config));
  if (!client) co_return fail(client.error().what());

  HttpClientRequest request("GET", std::move(target));
  request.set_header("User-Agent", std::string(kSearchUserAgent));
  request.set_header("Accept", std::string(kSearchAccept));
  Result<HttpBodyStream> response = co_await client->open(std::move(request));
  if (!response) co_return fail(attempt_error_text(response.error()));
  const int status = response->status();
  if (status < 200 || status > 299) co_return fail("HTTP " + std::to_string(status));
  // A result page is small; the cap keeps a misbehaving server from filling memory within the time limit.
  Result<std::string> body = co_await read_body_limited(*response, kHtmlPageCap);
  if (!body) co_return fail(attempt_error_text(body.error()));
  co_return lossy_utf8(*body);
}

// `text` in lower case as far as it matters to an ASCII needle: the ASCII letters, and the two characters outside
// ASCII whose lower case begins with an ASCII letter.
std::string needle_lower(std::string_view text) {
  return rewrite_code_points(text, [](char32_t c, std::string& out) {
    if (c == U'\u212A') {  // KELVIN SIGN
      out += 'k';
    } else if (c == U'\u0130') {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += "i\u0307";
    } else if (c >= U'A' && c <= U'Z') {
      out += static_cast<char>(c + 32);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

HttpClientConfig no_redirect_http_client_builder() {
  HttpClientConfig config;
  config.https_only = true;
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  return config;
}

bool is_retryable_search_error(std::string_view text) {
  static constexpr std::string_view kRetryable[] = {"timed out", "timeout", "anomaly", "too quickly", "connection",
                                                    "reset",     "network", "502",     "503",         "500"};
  const std::string lower = needle_lower(text);
  return std::any_of(std::begin(kRetryable), std::end(kRetryable),
                     [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

std::chrono::milliseconds search_retry_delay(int attempt, const WebSearchTimings& timings,
                                             std::chrono::milliseconds jitter) {
  return timings.retry_backoff * (1 << std::clamp(attempt, 0, 16)) + jitter;
}

Task<Result<std::string>> fetch_search_page(std::string url, std::string query, WebSearchTimings timings,
                                            std::optional<HttpEnvironment> http) {
  const std::string target = url + "?q=" + form_encode(query);
  for (int attempt = 0;; ++attempt) {
    Result<std::string> page = co_await fetch_once(target, timings.request_timeout, http);
    if (page) co_return page;
    std::string error = page.error().what();
    if (attempt + 1 >= kSearchAttempts || !is_retryable_search_error(error)) co_return fail(std::move(error));
    co_await sleep_for(search_retry_delay(attempt, timings, random_jitter(timings.max_jitter)));
  }
}

Task<Result<std::string>> search_via_cloud(std::string query, int count, CloudCompletion complete,
                                           WebSearchTimings timings) {
  json body = cloud_request_body(query, count);
  Task<CloudAnswer> call = ask_cloud(std::move(complete), std::move(body));
  Result<CloudAnswer> answer = co_await with_timeout(std::move(call), timings.cloud_deadline);
  if (!answer) co_return fail("request timed out");
  if (!answer->reply) co_return fail(answer->reply.error().what());
  const json& message = *answer->reply;

  std::vector<SearchResult> records = parse_citation_results(message, static_cast<std::size_t>(count));
  if (!records.empty()) co_return format_search_results(query, kCloudProvider, records, std::nullopt);

  std::string_view content;
  if (message.is_object()) {
    if (auto member = message.find("content"); member != message.end() && member->is_string()) {
      content = trim_unicode_space(member->get_ref<const std::string&>());
    }
  }
  if (content.empty()) co_return fail("empty response");
  co_return format_search_results(query, kCloudProvider, {}, std::nullopt) + "\n\n" + std::string(content);
}

Task<Result<std::string>> search_duckduckgo(std::string query, int count, std::string reason,
                                            WebSearchTimings timings, WebSearchNetwork network) {
  std::vector<std::string> failures;
  for (const SearchEndpoint& endpoint : network.endpoints) {
    Result<std::string> page = co_await fetch_search_page(endpoint.url, query, timings, network.http);
    if (!page) {
      failures.push_back(endpoint.label + ": " + page.error().what());
      continue;
    }
    std::vector<SearchResult> records = parse_html_search_results(*page, static_cast<std::size_t>(count));
    if (!records.empty()) {
      co_return format_search_results(query, kFallbackProvider, records,
                                      "OpenRouter search unavailable (" + reason + "); used DuckDuckGo.");
    }
    // A readable page without results (a rate-limit page, say) is not retried.
    failures.push_back(endpoint.label + ": no parseable results");
  }
  std::string joined;
  for (const std::string& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure;
  }
  co_return fail("web search failed. OpenRouter: " + reason + ". DuckDuckGo: " + joined + ".");
}

Task<Result<std::string>> run_web_search(json arguments, CloudCompletion complete, WebSearchTimings timings,
                                         WebSearchNetwork network) {
  if (!arguments.is_object()) co_return fail("missing 'query'");
  auto member = arguments.find("query");
  if (member == arguments.end() || !member->is_string()) co_return fail("missing 'query'");
  const int count = requested_count(arguments);
  std::string query(trim_unicode_space(member->get_ref<const std::string&>()));
  if (query.empty()) co_return fail("empty search query");

  Result<std::string> answer = co_await search_via_cloud(query, count, std::move(complete), timings);
  if (answer) co_return answer;
  co_return co_await search_duckduckgo(std::move(query), count, answer.error().what(), timings, std::move(network));
}

}  // namespace tavrin::web
