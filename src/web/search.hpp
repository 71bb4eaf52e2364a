// The web_search tool's operation: a web-augmented completion from the app's routing server first, whose reply
// carries URL citations, and DuckDuckGo's result pages, fetched like a browser, when that yields nothing. The
// result text names the provider that answered; a fallback answer also says why the cloud was not used.
//
//   Result<std::string> text = co_await run_web_search(arguments, complete);  // complete: the routing client
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::web {

// Every wait of one search. Tests shorten them; nothing here waits on a clock of its own.
struct WebSearchTimings {
  // The whole completion call of the cloud step.
  std::chrono::milliseconds cloud_deadline{30'000};
  // One result-page request, from connecting until the body is read.
  std::chrono::milliseconds request_timeout{15'000};
  // Before the second attempt at an endpoint; doubled before the third.
  std::chrono::milliseconds retry_backoff{250};
  // A uniformly random wait from zero to this (inclusive) is added to each back-off.
  std::chrono::milliseconds max_jitter{119};
};

struct SearchEndpoint {
  std::string label;  // the host name, as failure texts show it
  std::string url;    // without a query of its own
};

// The fallback endpoints in the order they are tried: the HTML result page, then the lite one. Their hosts are
// settings of the build; a URL given replaces either.
std::vector<SearchEndpoint> search_endpoints(const std::string& html_url = {}, const std::string& lite_url = {});

// Where the fallback's pages are and how their connections are trusted. The program's come from its environment
// (search_network_from_environment()); tests name their stand-ins.
struct WebSearchNetwork {
  std::vector<SearchEndpoint> endpoints = search_endpoints();
  // None: the variables as each client is made, the extra CA file read for that client alone.
  std::optional<HttpEnvironment> http{};
};
// The endpoints as TAVRIN_SEARCH_HTML_URL and TAVRIN_SEARCH_LITE_URL replace them, and
// read_http_environment(ca_files).
WebSearchNetwork search_network_from_environment(std::shared_ptr<ExtraCaFiles> ca_files);

// The routing server's internal completion: the reply message of `operation` for `body`, or the failure whose
// text is the reason the cloud step gives.
using CloudCompletion = std::function<Task<Result<nlohmann::json>>(std::string operation, nlohmann::json body)>;

inline constexpr int kDefaultSearchCount = 5;
inline constexpr int kMaxSearchCount = 10;
inline constexpr int kSearchAttempts = 3;
inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kSearchAccept = "text/html";

// The tool's arguments (`query`, `count`) to the result text, or the failure text for the agent.
Task<Result<std::string>> run_web_search(nlohmann::json arguments, CloudCompletion complete,
                                         WebSearchTimings timings = {},
                                         WebSearchNetwork network = search_network_from_environment(nullptr));

// The cloud step: the result text, or the failure whose text is the reason the fallback reports.
Task<Result<std::string>> search_via_cloud(std::string query, int count, CloudCompletion complete,
                                           WebSearchTimings timings);
// The fallback over the network's endpoints: the result text with a preface naming `reason`, or the final failure.
Task<Result<std::string>> search_duckduckgo(std::string query, int count, std::string reason,
                                            WebSearchTimings timings, WebSearchNetwork network);
// One endpoint with up to three attempts: the page as UTF-8, or the last attempt's failure text.
Task<Result<std::string>> fetch_search_page(std::string url, std::string query, WebSearchTimings timings,
                                            std::optional<HttpEnvironment> http);

// Whether a failed attempt is worth another: time-outs, resets, network trouble, a 500, 502 or 503.
bool is_retryable_search_error(std::string_view text);
// The wait after failed attempt `attempt` (0 or 1): the back-off doubled per attempt, plus `jitter`.
std::chrono::milliseconds search_retry_delay(int attempt, const WebSearchTimings& timings,
                                             std::chrono::milliseconds jitter);

// The secure client preset: HTTPS only, TLS 1.2 at least, no automatic redirects. Not yet built: each caller
// adds the redirects, time-outs and trust it needs.
HttpClientConfig no_redirect_http_client_builder();

}  // namespace tavrin::web
