// The search fallback's settings of the build, with the run-time replacements of its endpoints.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "web/search.hpp"
#include "web/search_results.hpp"

namespace tavrin::web {
namespace {

// The host of `url` as the label of its failures; the text itself when it holds none.
std::string endpoint_label(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return url;
  }
  std::string label(host);
  curl_free(host);
  return label;
}

SearchEndpoint endpoint(const char* variable, std::string fallback) {
  const char* replaced = std::getenv(variable);
  std::string url = replaced && *replaced ? std::string(replaced) : std::move(fallback);
  return SearchEndpoint{endpoint_label(url), url};
}

}  // namespace

std::vector<SearchEndpoint> search_endpoints() {
  return {endpoint("TAVRIN_SEARCH_HTML_URL", "https://" TAVRIN_SEARCH_HTML_HOST "/html/"),
          endpoint("TAVRIN_SEARCH_LITE_URL", "https://" TAVRIN_SEARCH_LITE_HOST "/lite/")};
}

std::string_view search_service_domain() { return TAVRIN_SEARCH_DOMAIN; }

}  // namespace tavrin::web
