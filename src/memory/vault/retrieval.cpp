#include "memory/vault/retrieval.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/record_fields.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "database/row_reader.hpp"
#include "database/vault/page_rows.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/paths.hpp"

namespace tavrin::memory::vault {

using database::collect_rows;
using database::for_each_row;
using database::Connection;
using database::RowReader;
using database::RowWalk;
using database::Statement;
using database::vault::Db;
using nlohmann::json;

namespace retrieval_impl {

std::size_t clamp_count(std::size_t value) { return std::clamp<std::size_t>(value, 1, 100); }

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, i, length);
    if (!c) length = 1;
    const bool space = c && is_unicode_white_space(*c);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

template <class T>
Status bind_ids(database::Statement& statement, std::span<const T> ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TAVRIN_RETURN_IF_ERROR(statement.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(ids[i])));
  }
  return {};
}

void sort_by_score(std::vector<VaultHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const VaultHit& a, const VaultHit& b) { return a.score > b.score; });
}

// The vector half of the retrieval: empty on any failure.
Task<std::vector<VaultHit>> vector_hits(Db db, std::vector<float> vector, std::size_t pages) {
  // A non-finite value would poison every distance.
  if (vector.empty() || database::vault::first_non_finite(vector) >= 0) co_return std::vector<VaultHit>{};
  const auto neighbours_wanted = static_cast<std::int64_t>(clamp_count(2 * pages));
  auto neighbours_statement = [index = db.vector_index(), vector = std::move(vector), neighbours_wanted](Connection& c) {
    return index->nearest(c, vector, neighbours_wanted);
  };
  auto neighbours = co_await db.call(std::move(neighbours_statement));
  if (!neighbours || neighbours->empty()) co_return std::vector<VaultHit>{};
  std::unordered_map<std::int64_t, float> score_of;
  std::vector<std::int64_t> ids;
  for (const auto& [id, score] : *neighbours) {
    score_of.emplace(id, score);
    ids.push_back(id);
  }
  auto rows_statement = [ids](Connection& c) { return chunk_rows_by_ids(c, ids); };
  auto rows = co_await db.call_abandonable(std::move(rows_statement));
  if (!rows) co_return std::vector<VaultHit>{};
  std::vector<VaultHit> kept;
  std::unordered_map<std::int64_t, std::size_t> slot_of_page;
  for (auto& [chunk_id, hit] : *rows) {
    auto found = score_of.find(chunk_id);
    hit.score = found == score_of.end() ? 0.0f : found->second;
    auto [slot, fresh] = slot_of_page.emplace(hit.page_id, kept.size());
    if (fresh) {
      kept.push_back(std::move(hit));
    } else if (!(hit.score <= kept[slot->second].score)) {  // a NaN replaces too
      kept[slot->second] = std::move(hit);
    }
  }
  sort_by_score(kept);
  if (kept.size() > pages) kept.resize(pages);
  co_return kept;
}

void recall_line(const std::string& line) {
  print_stderr_line(line);
}

}  // namespace retrieval_impl

using namespace retrieval_impl;

json vault_hit_json(const VaultHit& hit) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(page_id, page_slug, page_title, chunk_index, chunk_body);
  json out = database::record_json(hit, kFields, database::RecordKeys::member_name);
  out["score"] = std::isfinite(hit.score) ? json(static_cast<double>(hit.score)) : json(nullptr);
  return out;
}

std::string fts_phrase_query(std::string_view text) {
  std::string out;
  for (std::string_view word : white_space_words(text)) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out.empty() ? "\"\"" : out;
}

std::string sql_placeholder_list(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

std::vector<VaultHit> fuse_vault_hits(std::vector<VaultHit> first, std::vector<VaultHit> second, std::size_t limit) {
  std::vector<VaultHit> fused;
  std::unordered_map<std::int64_t, std::size_t> slot_of_page;
  for (std::vector<VaultHit>* list : {&first, &second}) {
    for (std::size_t rank = 0; rank < list->size(); ++rank) {
      VaultHit& hit = (*list)[rank];
      const float contribution = 1.0f / (static_cast<float>(rank) + 1.0f + 60.0f);
      auto [slot, fresh] = slot_of_page.emplace(hit.page_id, fused.size());
      if (fresh) {
        fused.push_back(std::move(hit));
        fused.back().score = 0.0f;
      }
      fused[slot->second].score += contribution;
    }
  }
  sort_by_score(fused);
  if (fused.size() > limit) fused.resize(limit);
  return fused;
}

Result<std::vector<VaultHit>> fulltext_page_hits(Connection& connection, std::string_view match, std::int64_t limit) {
  // Best chunks first from the full-text index alone; a page keeps its first (best) chunk and the read stops
  // once `limit` pages are in. Only the chunks read are looked up, not every match: with a common word that is
  // the difference between a few dozen row lookups and tens of thousands.
  TAVRIN_ASSIGN_OR_RETURN(auto ranked, connection.prepare("SELECT rowid, -rank FROM chunks_fts WHERE chunks_fts MATCH ?1 "
                                                          "ORDER BY rank"));
  TAVRIN_ASSIGN_OR_RETURN(auto page_of, connection.prepare("SELECT page_id FROM content_chunks WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(ranked.bind(1, match));
  std::vector<std::int64_t> best_chunks;
  std::vector<double> best_scores;
  std::unordered_set<std::int64_t> pages_seen;
  if (limit > 0) {
    TAVRIN_RETURN_IF_ERROR(for_each_row(ranked, [&](const Statement& row) -> Result<RowWalk> {
      TAVRIN_ASSIGN_OR_RETURN(const std::int64_t chunk_id, row.get_int64(0));
      TAVRIN_ASSIGN_OR_RETURN(const double score, row.get_double(1));
      page_of.reset();
      TAVRIN_RETURN_IF_ERROR(page_of.bind(1, chunk_id));
      TAVRIN_ASSIGN_OR_RETURN(bool found, page_of.step());
      // An index entry whose chunk row is gone matches nothing, as a join would have it.
      if (!found) return RowWalk::next;
      TAVRIN_ASSIGN_OR_RETURN(const std::int64_t page_id, page_of.get_int64(0));
      if (!pages_seen.insert(page_id).second) return RowWalk::next;
      best_chunks.push_back(chunk_id);
      best_scores.push_back(score);
      return static_cast<std::int64_t>(best_chunks.size()) < limit ? RowWalk::next : RowWalk::stop;
    }));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto rows, chunk_rows_by_ids(connection, best_chunks));
  std::unordered_map<std::int64_t, VaultHit> hit_of;
  for (auto& [chunk_id, hit] : rows) hit_of.emplace(chunk_id, std::move(hit));
  std::vector<VaultHit> hits;
  for (std::size_t i = 0; i < best_chunks.size(); ++i) {
    auto found = hit_of.find(best_chunks[i]);
    if (found == hit_of.end()) continue;  // its page row is gone
    found->second.score = static_cast<float>(best_scores[i]);
    hits.push_back(std::move(found->second));
  }
  return hits;
}

Result<std::vector<std::pair<std::int64_t, VaultHit>>> chunk_rows_by_ids(Connection& connection,
                                                                         std::span<const std::int64_t> ids) {
  std::vector<std::pair<std::int64_t, VaultHit>> rows;
  if (ids.empty()) return rows;
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          connection.prepare("SELECT c.id, c.page_id, p.slug, p.title, c.chunk_index, c.body FROM "
                                             "content_chunks c JOIN pages p ON p.id = c.page_id WHERE c.id IN (" +
                                             sql_placeholder_list(ids.size()) + ")"));
  TAVRIN_RETURN_IF_ERROR(bind_ids(statement, ids));
  return collect_rows<std::pair<std::int64_t, VaultHit>>(statement, [](RowReader& row) {
    const std::int64_t chunk_id = row.int64("id");
    return std::pair{chunk_id, VaultHit{.page_id = row.int64("page_id"),
                                        .page_slug = row.text("slug"),
                                        .page_title = row.text("title"),
                                        .chunk_index = row.int64("chunk_index"),
                                        .chunk_body = row.text("body"),
                                        .score = 0}};
  });
}

Result<std::vector<PageBoost>> page_boost_info(Connection& connection, std::span<const std::int64_t> page_ids) {
  std::vector<PageBoost> rows;
  if (page_ids.empty()) return rows;
  // A count per page through the index on dst_page, instead of grouping every link of the vault.
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          connection.prepare("SELECT p.id, p.kind, (SELECT COUNT(*) FROM links INDEXED BY "
                                             "links_dst_page_idx WHERE dst_page = p.id) AS inbound FROM pages p "
                                             "WHERE p.id IN (" +
                                             sql_placeholder_list(page_ids.size()) + ")"));
  TAVRIN_RETURN_IF_ERROR(bind_ids(statement, page_ids));
  return collect_rows<PageBoost>(statement, [](RowReader& row) {
    return PageBoost{.page_id = row.int64("id"), .kind = row.text("kind"), .inbound = row.int64("inbound")};
  });
}

namespace retrieval_impl {

// The full-text half: no hits for a blank query.
Task<Result<std::vector<VaultHit>>> fulltext_half(Db db, std::string query, std::size_t candidates) {
  if (trim_unicode_space(query).empty()) co_return std::vector<VaultHit>{};
  auto hits_statement = [match = fts_phrase_query(query), candidates](Connection& c) {
    return fulltext_page_hits(c, match, static_cast<std::int64_t>(candidates));
  };
  // A recall given up on (chat's time limit) stops its statement: a long match would hold every later call
  // to the index, the user's next message among them.
  co_return co_await db.call_abandonable(std::move(hits_statement));
}

// The query's vector, when the embedder answers.
Task<std::optional<std::vector<float>>> query_vector(std::optional<Embedder> embedder, std::string query,
                                                     EmbedderTimings timings) {
  if (!embedder || !co_await probe_embedder(*embedder, timings)) co_return std::nullopt;
  auto embedded = co_await embed_with_configured_provider(*embedder, std::move(query), timings);
  if (!embedded) co_return std::nullopt;
  co_return std::move(*embedded);
}

}  // namespace retrieval_impl

Task<Result<std::vector<VaultHit>>> retrieve_vault_hits(Db db, std::optional<Embedder> embedder, std::string query,
                                                        std::size_t limit, RetrieveOptions options) {
  const std::size_t candidates = clamp_count(2 * limit);
  // The full-text statement first: when it fails, the query text is never handed to the embedder.
  Task<Result<std::vector<VaultHit>>> fulltext = fulltext_half(db, query, candidates);
  Result<std::vector<VaultHit>> hits = co_await std::move(fulltext);
  if (!hits) co_return fail(std::move(hits).error());
  std::vector<VaultHit> working = std::move(*hits);
  Task<std::optional<std::vector<float>>> embedding = query_vector(std::move(embedder), query, options.timings);
  std::optional<std::vector<float>> vector = co_await std::move(embedding);

  if (vector) {
    std::vector<VaultHit> nearest = co_await vector_hits(db, std::move(*vector), candidates);
    working = fuse_vault_hits(std::move(working), std::move(nearest), 2 * limit);
  } else if (options.fuse_without_embedder) {
    working = fuse_vault_hits(std::move(working), {}, 2 * limit);
  }

  if (working.empty()) co_return working;
  std::vector<std::int64_t> page_ids;
  for (const VaultHit& hit : working) page_ids.push_back(hit.page_id);
  auto boosts_statement = [page_ids](Connection& c) { return page_boost_info(c, page_ids); };
  auto boosts = co_await db.call_abandonable(std::move(boosts_statement));
  if (!boosts) co_return fail(std::move(boosts).error());
  std::unordered_map<std::int64_t, const PageBoost*> boost_of;
  for (const PageBoost& boost : *boosts) boost_of.emplace(boost.page_id, &boost);
  for (VaultHit& hit : working) {
    auto found = boost_of.find(hit.page_id);
    if (found == boost_of.end()) continue;
    const float links = 1.0f + 0.15f * std::log(static_cast<float>(found->second->inbound + 1));
    const float weight = found->second->kind == "log" ? 0.8f : found->second->kind == "note" ? 1.5f : 1.0f;
    hit.score = links * weight * hit.score;
  }
  sort_by_score(working);
  if (working.size() > limit) working.resize(limit);
  co_return working;
}

// Whether the page file of `slug` is certainly gone: the index holds the pages saved into every vault of
// the memory folder, so no vault there may have it, and every path must be judged with nothing there.
bool page_file_gone(const VaultHandle& vault, std::string_view slug) {
  const auto absent = [slug](const VaultHandle& in) {
    auto file = vault_page_path(in, slug);
    if (!file) return false;
    struct stat st{};
    return ::lstat(file->c_str(), &st) != 0 && errno == ENOENT;
  };
  if (!absent(vault)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(vault.root.parent_path(), ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !it->is_directory(ec)) continue;
    if (!absent(VaultHandle{.db = vault.db, .root = it->path(), .name = {}})) return false;
  }
  return !ec;
}

Task<std::vector<VaultHit>> drop_vanished_pages(VaultHandle vault, std::vector<VaultHit> hits) {
  struct stat root_st{};
  if (::stat(vault.root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) co_return hits;
  // The index's thread gets the folder and the index alone; the application is told from here.
  const VaultHandle judged{.db = vault.db, .root = vault.root, .name = {}};
  std::vector<std::string> gone;
  std::erase_if(hits, [&](const VaultHit& hit) {
    if (!page_file_gone(judged, hit.page_slug)) return false;
    if (std::find(gone.begin(), gone.end(), hit.page_slug) == gone.end()) gone.push_back(hit.page_slug);
    return true;
  });
  if (gone.empty()) co_return hits;
  // Judged again on the index's thread: a page saved meanwhile has its file before its rows, so one
  // found there now keeps its rows. A page whose rows another recall removed first is no removal here.
  auto remove = [judged, gone](Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> removed;
    for (const std::string& slug : gone) {
      if (!page_file_gone(judged, slug)) continue;
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t deleted, database::vault::delete_page_row(c, slug));
      if (deleted > 0) removed.push_back(slug);
    }
    return removed;
  };
  auto removed = co_await vault.db.call(std::move(remove));
  if (!removed) {
    recall_line("memory::recall: the rows of pages whose files are gone stay for now: " + removed.error().what());
  } else {
    for (const std::string& slug : *removed) {
      recall_line("memory::recall: removed the index rows of " + slug + ", whose page file is gone");
      emit_vault_changed(vault, slug, "delete");
    }
  }
  co_return hits;
}

// ---- Raw event log ----

Result<std::vector<LogEvent>> recent_log_recall(const std::filesystem::path& log_folder, std::string_view query,
                                                std::size_t count) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<LogEvent> events, read_log_events(log_folder));
  return rank_log_events(std::move(events), query, count);
}

std::vector<LogEvent> rank_log_events(std::vector<LogEvent> events, std::string_view query, std::size_t count) {
  count = clamp_count(count);
  const std::string needle = folders_impl::lower_text(trim_unicode_space(query));
  if (needle.empty() || needle == "*") {
    std::vector<LogEvent> newest;
    for (auto it = events.rbegin(); it != events.rend() && newest.size() < count; ++it) newest.push_back(std::move(*it));
    return newest;
  }
  std::vector<std::string> terms;
  std::string term;
  auto close_term = [&] {
    // Three characters, not bytes.
    std::size_t characters = 0;
    for (unsigned char c : term) characters += (c & 0xC0) != 0x80;
    if (characters >= 3 && std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
    term.clear();
  };
  for (std::size_t i = 0; i < needle.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(needle, i, length);
    if (!c) length = 1;
    if (c && (*c == U'_' || *c == U'-' || folders_impl::is_letter_or_digit(*c))) {
      term.append(needle, i, length);
    } else {
      close_term();
    }
    i += length;
  }
  close_term();
  if (terms.empty()) return std::vector<LogEvent>{};

  struct Scored {
    std::size_t score;
    std::size_t order;  // position in the log, oldest first
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string text = folders_impl::lower_text(events[i].text);
    std::size_t score = 0;
    for (const std::string& t : terms) score += text.find(t) != std::string::npos;
    if (text.find(needle) != std::string::npos) score += terms.size();
    if (score > 0) scored.push_back({score, i});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.order > b.order;
  });
  std::vector<LogEvent> out;
  for (std::size_t i = 0; i < scored.size() && out.size() < count; ++i) out.push_back(std::move(events[scored[i].order]));
  return out;
}

void recall_hits_json(std::vector<LogEvent> events, json& hits) {
  for (LogEvent& event : events) {
    json hit = json::object();
    hit["page_id"] = nullptr;
    hit["page_slug"] = "raw-log:" + event.source;
    hit["page_title"] = "Recent memory";
    hit["chunk_index"] = 0;
    hit["chunk_body"] = std::move(event.text);
    hit["score"] = nullptr;
    hit["timestamp"] = log_event_time(event.ts_ns);
    hit["source"] = std::move(event.source);
    hit["channel"] = event.channel ? json(std::move(*event.channel)) : json(nullptr);
    hit["actor"] = event.actor ? json(std::move(*event.actor)) : json(nullptr);
    hits.push_back(std::move(hit));
  }
}

// ---- The recall route ----

Result<RecallReq> parse_recall_request(const json& body) {
  RecallReq request;
  const json* query = nullptr;
  const json* limit = nullptr;
  if (body.is_array()) {
    if (body.size() != 2) {
      return fail("invalid length " + std::to_string(body.size()) + ", expected struct RecallReq with 2 elements");
    }
    query = &body[0];
    limit = &body[1];
  } else if (body.is_object()) {
    auto q = body.find("query");
    if (q == body.end()) return fail("missing field `query`");
    query = &*q;
    auto l = body.find("limit");
    if (l != body.end()) limit = &*l;
  } else {
    return fail("invalid type: " + std::string(body.type_name()) + ", expected struct RecallReq");
  }
  if (!query->is_string()) return fail("invalid type: " + std::string(query->type_name()) + ", expected a string");
  request.query = query->get<std::string>();
  if (limit && !limit->is_null()) {
    if (!limit->is_number_integer() || (limit->is_number_integer() && !limit->is_number_unsigned() && limit->get<std::int64_t>() < 0)) {
      return fail("invalid type: " + limit->dump() + ", expected u64");
    }
    request.limit = limit->get<std::uint64_t>();
  }
  return request;
}

Task<RouteAnswer> recall_route(RecallContext context, RecallReq request) {
  const std::size_t limit = std::clamp<std::uint64_t>(request.limit.value_or(10), 1, 50);
  json hits = json::array();
  std::size_t vault_count = 0;
  // The call is built before it is awaited: GCC 12 mishandles temporaries inside co_await.
  Task<Result<std::vector<VaultHit>>> searching =
      retrieve_vault_hits(context.db, context.embedder, request.query, limit,
                          RetrieveOptions{.fuse_without_embedder = true, .timings = context.timings});
  auto durable = co_await std::move(searching);
  if (durable) {
    Task<std::vector<VaultHit>> checking = drop_vanished_pages(
        VaultHandle{.db = context.db, .root = context.vault_root, .name = context.vault_name, .app = context.app},
        std::move(*durable));
    *durable = co_await std::move(checking);
    for (const VaultHit& hit : *durable) hits.push_back(vault_hit_json(hit));
    vault_count = durable->size();
  } else {
    recall_line("memory::bridge: durable recall failed; trying recent logs: " + durable.error().what());
  }
  if (vault_count < limit) {
    auto events = recent_log_recall(raw_logs_dir(context.vault_root), request.query, limit - vault_count);
    if (!events) co_return RouteAnswer{500, ""};
    recall_hits_json(std::move(*events), hits);
  }
  json answer = json::object();
  answer["hits"] = std::move(hits);
  co_return RouteAnswer{200, answer.dump(-1, ' ', false, json::error_handler_t::replace)};
}

}  // namespace tavrin::memory::vault
