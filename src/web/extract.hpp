// Page text extraction, the body of the agent's web_extract tool: the page is fetched under the guarded
// fetch and turned into text by its media type (PDF text, an image saved with a short description,
// HTML's main content as Markdown, pretty-printed JSON, plain text). An answer holds at most 50,000
// characters; a longer text, and every image, goes to a file in the web cache that the answer names.
//
//   Result<std::string> text = co_await extract_web_page(arguments_url);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "web/fetch.hpp"

namespace tavrin::web {

inline constexpr std::size_t kPreviewChars = 50'000;

// Trims `url`, fetches it under the page deadline and extracts its text on a blocking thread.
// `ca_files`: what the page's clients trust of the extra CA file; none: read for each.
Task<Result<std::string>> extract_web_page(std::string url, WebFetchTimings timings = {},
                                           std::shared_ptr<ExtraCaFiles> ca_files = nullptr);

// The text for the agent from a fetched page's body, final URL and media type. Blocks (workers, disk).
[[nodiscard]] Result<std::string> extract_page_content(std::string_view body, std::string_view url,
                                                       std::string_view content_type);

// The same for a whole fetched page.
[[nodiscard]] inline Result<std::string> extract_fetched_content(const FetchedPage& page) {
  return extract_page_content(page.body, page.url, page.content_type);
}

// "{label} from {url}:\n\n{text}", the text cut to the preview with the rest saved to the web cache.
[[nodiscard]] Result<std::string> compose_extraction_result(std::string_view label, std::string_view url,
                                                            std::string_view text);

// Whether the environment names an HTTP proxy; it only changes the words of a connection failure.
bool proxy_configured();

// The cache file extension of an image by its leading bytes; "img" when no format is recognised.
std::string_view image_extension(std::string_view body);

}  // namespace tavrin::web
