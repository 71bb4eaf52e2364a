// The memory bridge's whole-page routes, as functions from the parsed request body to a status and an
// answer body: reading a page by slug, and writing a page's compiled part while keeping its timeline
// section and the front matter keys the request does not name. They plug into the bridge's route
// table as POST /v1/memory/page/get and POST /v1/memory/page/put.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "memory/infra/folders.hpp"

namespace tavrin::memory::vault {

// A failure answer has no body: no content type, no text.
struct PageRouteReply {
  int status = 200;
  std::optional<nlohmann::json> body;
};

// {page: null | {slug, title, kind, frontmatter, compiled, timeline, tags}}. A refused slug is 400,
// any other failure 500.
[[nodiscard]] Task<PageRouteReply> bridge_page_get(VaultHandle vault, nlohmann::json request);

// {slug, compiled (or content), ?title, ?kind, ?frontmatter} → {id, slug}. Front matter merges, lowest
// first: the current page's, a block at the head of `compiled`, `frontmatter`, then `title` and `kind`.
// A body that does not fit (a key missing or of the wrong type, both `compiled` and `content`) is 400.
[[nodiscard]] Task<PageRouteReply> bridge_page_put(VaultHandle vault, nlohmann::json request);

// `text` without the paragraphs made only of stray "title: …", "kind: …", "tags: …", "slug: …" or
// "type: …" lines (short values, one colon); fenced code is never touched. Line feeds only out.
std::string strip_metadata_paragraphs(std::string_view text);

}  // namespace tavrin::memory::vault
