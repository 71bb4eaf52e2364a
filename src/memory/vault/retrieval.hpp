// Ranked recall over a vault's index: full-text search over the chunks and nearest-neighbour search
// over their vectors, merged by reciprocal rank fusion, then scaled by each page's kind and by the links
// pointing at it. One hit per page, carrying its best chunk. Chat turns call it in process; the memory
// bridge's recall route (`recall_route`) answers with the same ranking, topped up from the raw event log.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<VaultHit> hits, co_await retrieve_vault_hits(db, embedder, query, 5));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/embedder.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::vault {

struct VaultHit {
  std::int64_t page_id = 0;
  std::string page_slug;
  std::string page_title;
  std::int64_t chunk_index = 0;
  std::string chunk_body;
  float score = 0;
  friend bool operator==(const VaultHit&, const VaultHit&) = default;
};

// {chunk_body, chunk_index, page_id, page_slug, page_title, score}; a non-finite score is null.
nlohmann::json vault_hit_json(const VaultHit& hit);

// The MATCH text of free text: every white-space word an exact phrase ("a""b" for a"b), joined by
// spaces, so query syntax (OR, NEAR, *, :) in the text is matched as plain words; "\"\"" for no word.
std::string fts_phrase_query(std::string_view text);

// `count` "?" joined by ",".
std::string sql_placeholder_list(std::size_t count);

// Reciprocal rank fusion (k = 60) of two lists, each best first and one hit per page: a page's score is
// the sum of 1 / (rank + 61) over the lists it is in, and it keeps the hit of the first list it is in.
std::vector<VaultHit> fuse_vault_hits(std::vector<VaultHit> first, std::vector<VaultHit> second, std::size_t limit);

// ---- The statements (each run inside one Db::call) ----

// Each matching page's best chunk by bm25, best pages first, at most `limit`.
[[nodiscard]] Result<std::vector<VaultHit>> fulltext_page_hits(database::Connection& connection,
                                                               std::string_view match, std::int64_t limit);
// The chunks of these ids with their pages (score 0), in no order; vanished ids give no row.
[[nodiscard]] Result<std::vector<std::pair<std::int64_t, VaultHit>>> chunk_rows_by_ids(
    database::Connection& connection, std::span<const std::int64_t> ids);
struct PageBoost {
  std::int64_t page_id = 0;
  std::string kind;
  std::int64_t inbound = 0;
};
// Kind and inbound link count of these pages.
[[nodiscard]] Result<std::vector<PageBoost>> page_boost_info(database::Connection& connection,
                                                             std::span<const std::int64_t> page_ids);

// ---- The retrieval ----

struct RetrieveOptions {
  // The bridge's recall ranks by fused ranks even with no vector search; chat keeps bm25 scores then.
  bool fuse_without_embedder = false;
  EmbedderTimings timings;
};

// At most `limit` hits. A failed full-text or boost statement fails the call ("sqlite call: ..."); a
// missing, silent or failing embedder, or a failed vector search, only leaves the vectors out.
[[nodiscard]] Task<Result<std::vector<VaultHit>>> retrieve_vault_hits(database::vault::Db db,
                                                                     std::optional<Embedder> embedder,
                                                                     std::string query, std::size_t limit,
                                                                     RetrieveOptions options = {});

// Whether the page file of `slug` is certainly gone from `vault` and from every vault beside it in the
// memory folder (the parent of its root): pages saved into those vaults share its index. A path that
// cannot be judged counts as present.
[[nodiscard]] bool page_file_gone(const VaultHandle& vault, std::string_view slug);

// The hits whose page file is gone dropped, and those pages' index rows removed: a deletion whose row
// removal failed (a busy index at the quit, a write error) leaves rows that nothing else removes. A page is
// gone when no vault beside the vault folder in the memory folder has its file either (pages saved into other
// vaults share this index). Nothing is dropped when the vault folder itself is missing, and a hit whose
// path cannot be judged stays. `vault` gives the index, the folder as the memory folder holds it (its root,
// used as given), and the name and application told of each page whose rows went ("memory:vault-changed",
// op "delete", as the watcher tells its own removals), once per page removed.
[[nodiscard]] Task<std::vector<VaultHit>> drop_vanished_pages(VaultHandle vault, std::vector<VaultHit> hits);

// ---- Recall from the raw event log ----

// The events of the raw log folder best matching `query`, at most `count` (clamped to 1..100): for a
// blank query or "*" the newest first; else scored by the query's distinct terms of 3 or more
// characters found in the text (plus as many again when the whole query occurs), best then newest first.
[[nodiscard]] Result<std::vector<LogEvent>> recent_log_recall(const std::filesystem::path& log_folder,
                                                              std::string_view query, std::size_t count);
// The same ranking of events already read, oldest first.
[[nodiscard]] std::vector<LogEvent> rank_log_events(std::vector<LogEvent> events, std::string_view query,
                                                    std::size_t count);

// Appends one hit-shaped object per event to `hits` (an array): page_id and score null, page_slug
// "raw-log:<source>", page_title "Recent memory", chunk_index 0, chunk_body the text, timestamp in
// RFC 3339 UTC ("2025-01-02T03:04:05.250Z"), source, channel and actor (null when absent).
void recall_hits_json(std::vector<LogEvent> events, nlohmann::json& hits);

// ---- The bridge's recall route ----

struct RecallReq {
  std::string query;
  std::optional<std::uint64_t> limit;
};
// The request body: an object (keys other than query and limit ignored) or a [query, limit] array.
// Errors name the field: "missing field `query`", "invalid type: ..., expected a string".
[[nodiscard]] Result<RecallReq> parse_recall_request(const nlohmann::json& body);

struct RecallContext {
  database::vault::Db db;
  std::filesystem::path vault_root;
  std::optional<Embedder> embedder;
  EmbedderTimings timings;
  // Who hears that the rows of a vanished page were removed: the vault's name and its application (none:
  // nobody).
  std::string vault_name = "default";
  std::optional<platform::framework::AppHandle> app = std::nullopt;
};

struct RouteAnswer {
  int status = 200;
  std::string body;  // JSON text; empty for a failure
};

// POST /v1/memory/recall: 200 {"hits":[vault hits..., raw-log hits...]}; 500 with an empty body when the
// raw log cannot be read for the top-up.
[[nodiscard]] Task<RouteAnswer> recall_route(RecallContext context, RecallReq request);

}  // namespace tavrin::memory::vault
