// A URL parsed by libcurl's URL interface, owned so that it is freed with its holder, and its parts
// read out as text.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tavrin {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// `part` of `url` as libcurl writes it under `flags` (CURLU_*); none when the URL lacks the part or
// libcurl cannot write it.
inline std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace tavrin
