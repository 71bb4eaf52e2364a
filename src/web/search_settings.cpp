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

SearchEndpoint endpoint(const std::string& replaced, std::string fallback) {
  std::string url = replaced.empty() ? std::move(fallback) : replaced;
  return SearchEndpoint{endpoint_label(url), url};
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::vector<SearchEndpoint> search_endpoints(const std::string& html_url, const std::string& lite_url) {
  return {endpoint(html_url, "https://" TAVRIN_SEARCH_HTML_HOST "/html/"),
          endpoint(lite_url, "https://" TAVRIN_SEARCH_LITE_HOST "/lite/")};
}

WebSearchNetwork search_network_from_environment(std::shared_ptr<ExtraCaFiles> ca_files) {
  return {.endpoints = search_endpoints(variable("TAVRIN_SEARCH_HTML_URL"), variable("TAVRIN_SEARCH_LITE_URL")),
          .http = read_http_environment(std::move(ca_files))};
}

std::string_view search_service_domain() { return TAVRIN_SEARCH_DOMAIN; }

}  // namespace tavrin::web
