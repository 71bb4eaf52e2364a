#include "database/vault/page_rows.hpp"

#include <algorithm>
#include <span>

#include "core/text.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::vault {

namespace page_rows_impl {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How many rows go in between two looks at the stop request.
constexpr std::size_t kRowsPerStopCheck = 1024;

Error stopped_writes() { return Error("page writes stopped: the program is quitting", "stopped"); }

bool stop_due(const std::stop_token& stop, std::size_t row) {
  return row % kRowsPerStopCheck == 0 && stop.stop_requested();
}

// The statements of a page's rows, prepared once for every page of a batch: preparing them again for
// each page cost more than running them.
struct PageRowStatements {
  Statement upsert_page;
  Statement select_chunks;
  Statement delete_chunks;
  Statement insert_chunk;
  Statement delete_stale_vector;
  Statement delete_links;
  Statement lookup_page;
  Statement insert_link;
  Statement delete_tags;
  Statement insert_tag;
};

Result<PageRowStatements> prepare_page_row_statements(Connection& c) {
  TAVRIN_ASSIGN_OR_RETURN(auto upsert_page,
                          c.prepare("INSERT INTO pages (slug, title, kind, frontmatter, compiled_body, timeline_body, "
                                    "file_mtime, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP) "
                                    "ON CONFLICT (slug) DO UPDATE SET title = excluded.title, kind = excluded.kind, "
                                    "frontmatter = excluded.frontmatter, compiled_body = excluded.compiled_body, "
                                    "timeline_body = excluded.timeline_body, file_mtime = excluded.file_mtime, "
                                    "updated_at = CURRENT_TIMESTAMP RETURNING id"));
  TAVRIN_ASSIGN_OR_RETURN(auto select_chunks,
                          c.prepare("SELECT id, body FROM content_chunks WHERE page_id = ?1 ORDER BY chunk_index"));
  TAVRIN_ASSIGN_OR_RETURN(auto delete_chunks, c.prepare("DELETE FROM content_chunks WHERE page_id = ?1"));
  TAVRIN_ASSIGN_OR_RETURN(
      auto insert_chunk, c.prepare("INSERT INTO content_chunks (page_id, chunk_index, body) VALUES (?1, ?2, ?3) RETURNING id"));
  TAVRIN_ASSIGN_OR_RETURN(auto delete_stale_vector, c.prepare("DELETE FROM chunk_vecs WHERE chunk_id = ?1"));
  TAVRIN_ASSIGN_OR_RETURN(auto delete_links, c.prepare("DELETE FROM links WHERE src_page = ?1 AND link_source = 'body'"));
  TAVRIN_ASSIGN_OR_RETURN(auto lookup_page, c.prepare("SELECT id FROM pages WHERE slug = ?1"));
  TAVRIN_ASSIGN_OR_RETURN(auto insert_link,
                          c.prepare("INSERT INTO links (src_page, dst_page, dst_slug, anchor, alias, link_type, "
                                    "link_source) VALUES (?1, ?2, ?3, ?4, ?5, 'mentions', 'body') ON CONFLICT DO NOTHING"));
  TAVRIN_ASSIGN_OR_RETURN(auto delete_tags, c.prepare("DELETE FROM tags WHERE page_id = ?1"));
  TAVRIN_ASSIGN_OR_RETURN(auto insert_tag, c.prepare("INSERT INTO tags (page_id, tag) VALUES (?1, ?2) ON CONFLICT DO NOTHING"));
  return PageRowStatements{std::move(upsert_page),  std::move(select_chunks), std::move(delete_chunks),
                           std::move(insert_chunk), std::move(delete_stale_vector), std::move(delete_links),
                           std::move(lookup_page),  std::move(insert_link),    std::move(delete_tags),
                           std::move(insert_tag)};
}

Result<std::int64_t> upsert_page_row(PageRowStatements& s, const PageIndexInput& input) {
  Statement& statement = s.upsert_page;
  statement.reset();
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, input.slug));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, input.title));
  TAVRIN_RETURN_IF_ERROR(statement.bind(3, input.kind));
  TAVRIN_RETURN_IF_ERROR(statement.bind(4, input.frontmatter));
  TAVRIN_RETURN_IF_ERROR(statement.bind(5, input.compiled_body));
  TAVRIN_RETURN_IF_ERROR(statement.bind(6, input.timeline_body));
  TAVRIN_RETURN_IF_ERROR(statement.bind(7, input.file_mtime));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, statement.query_int64());
  statement.reset();
  return id;
}

Status delete_vector(PageRowStatements& s, std::int64_t chunk_id) {
  s.delete_stale_vector.reset();
  TAVRIN_RETURN_IF_ERROR(s.delete_stale_vector.bind(1, chunk_id));
  return s.delete_stale_vector.run();
}

// Chunks `chunks` of the page, numbered from `first`, after those it has.
Status insert_page_chunks(PageRowStatements& s, std::int64_t page_id, std::size_t first,
                          std::span<const std::string> chunks, const std::stop_token& stop) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (stop_due(stop, i)) return fail(stopped_writes());
    s.insert_chunk.reset();
    TAVRIN_RETURN_IF_ERROR(s.insert_chunk.bind(1, page_id));
    TAVRIN_RETURN_IF_ERROR(s.insert_chunk.bind(2, static_cast<std::int64_t>(first + i)));
    TAVRIN_RETURN_IF_ERROR(s.insert_chunk.bind(3, chunks[i]));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t chunk_id, s.insert_chunk.query_int64());
    s.insert_chunk.reset();
    // An index an older build wrote may hold vectors whose chunks are gone: a new chunk never starts with one.
    TAVRIN_RETURN_IF_ERROR(delete_vector(s, chunk_id));
  }
  return {};
}

// The page's chunks when they are not `chunks` already: the old ones deleted with their vectors, and
// `chunks` answered to be inserted (none when they are unchanged, which keeps their ids and so their
// vectors). A vector left behind would stand for text the page no longer has, and take a neighbour's
// place in every vector search near it.
Result<std::vector<std::string>> chunks_to_write(PageRowStatements& s, std::int64_t page_id,
                                                 std::vector<std::string> chunks) {
  using OldChunk = std::pair<std::int64_t, std::string>;
  s.select_chunks.reset();
  TAVRIN_RETURN_IF_ERROR(s.select_chunks.bind(1, page_id));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<OldChunk> old, collect_rows<OldChunk>(s.select_chunks, [](RowReader& row) {
                            return OldChunk{row.int64("id"), row.text("body")};
                          }));
  s.select_chunks.reset();
  if (std::ranges::equal(old, chunks, {}, &OldChunk::second)) return std::vector<std::string>{};
  for (const OldChunk& chunk : old) TAVRIN_RETURN_IF_ERROR(delete_vector(s, chunk.first));
  s.delete_chunks.reset();
  TAVRIN_RETURN_IF_ERROR(s.delete_chunks.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(s.delete_chunks.run());
  return chunks;
}

Status replace_page_chunks(PageRowStatements& s, std::int64_t page_id, std::string_view index_text,
                           const std::stop_token& stop) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> chunks,
                          chunks_to_write(s, page_id, chunk_page_text(index_text, kPageChunkLimit)));
  return insert_page_chunks(s, page_id, 0, chunks, stop);
}

Status insert_body_links(PageRowStatements& s, std::int64_t page_id, std::span<const WikiLink> links,
                         const std::stop_token& stop) {
  for (std::size_t row = 0; row < links.size(); ++row) {
    if (stop_due(stop, row)) return fail(stopped_writes());
    const WikiLink& link = links[row];
    std::optional<std::int64_t> target;
    s.lookup_page.reset();
    // A target that is missing (or cannot be looked up) stays unresolved until this page is written again.
    if (s.lookup_page.bind(1, link.target)) {
      if (auto id = s.lookup_page.query_int64()) target = *id;
    }
    s.lookup_page.reset();
    s.insert_link.reset();
    TAVRIN_RETURN_IF_ERROR(s.insert_link.bind(1, page_id));
    TAVRIN_RETURN_IF_ERROR(s.insert_link.bind(2, target));
    TAVRIN_RETURN_IF_ERROR(s.insert_link.bind(3, link.target));
    TAVRIN_RETURN_IF_ERROR(s.insert_link.bind(4, link.anchor));
    TAVRIN_RETURN_IF_ERROR(s.insert_link.bind(5, link.alias));
    TAVRIN_RETURN_IF_ERROR(s.insert_link.run());
  }
  return {};
}

Status replace_body_links(PageRowStatements& s, std::int64_t page_id, std::span<const WikiLink> links,
                          const std::stop_token& stop) {
  s.delete_links.reset();
  TAVRIN_RETURN_IF_ERROR(s.delete_links.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(s.delete_links.run());
  return insert_body_links(s, page_id, links, stop);
}

Status replace_page_tags(PageRowStatements& s, std::int64_t page_id, const std::vector<std::string>& tags,
                         const std::stop_token& stop) {
  s.delete_tags.reset();
  TAVRIN_RETURN_IF_ERROR(s.delete_tags.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(s.delete_tags.run());
  for (std::size_t row = 0; row < tags.size(); ++row) {
    if (stop_due(stop, row)) return fail(stopped_writes());
    const std::string& tag = tags[row];
    s.insert_tag.reset();
    TAVRIN_RETURN_IF_ERROR(s.insert_tag.bind(1, page_id));
    TAVRIN_RETURN_IF_ERROR(s.insert_tag.bind(2, tag));
    TAVRIN_RETURN_IF_ERROR(s.insert_tag.run());
  }
  return {};
}

// One page's rows, inside the caller's transaction.
Result<std::int64_t> write_page_rows(PageRowStatements& s, const PageIndexInput& input, const std::stop_token& stop) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, upsert_page_row(s, input));
  TAVRIN_RETURN_IF_ERROR(replace_page_chunks(s, id, input.index_text, stop));
  TAVRIN_RETURN_IF_ERROR(replace_body_links(s, id, input.links, stop));
  TAVRIN_RETURN_IF_ERROR(replace_page_tags(s, id, input.tags, stop));
  return id;
}

}  // namespace page_rows_impl

using namespace page_rows_impl;

std::string page_index_text(std::string_view compiled_body, std::string_view timeline_body) {
  if (timeline_body.empty()) return std::string(compiled_body);
  std::string text(trim_unicode_space_end(compiled_body));
  // A body of white space alone before the timeline would come back as nothing once rendered.
  if (text.empty()) return std::string(timeline_body);
  text += "\n\n";
  text += timeline_body;
  return text;
}

std::vector<std::string> chunk_page_text(std::string_view text, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 64);
  std::vector<std::string> chunks;
  std::string current;
  std::string_view rest = trim_unicode_space(text);
  while (!rest.empty()) {
    std::size_t cut = rest.find("\n\n");
    std::string_view piece = trim_unicode_space(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    if (piece.empty()) continue;
    if (current.empty()) {
      current = piece;
    } else if (current.size() + 2 + piece.size() > limit) {
      chunks.push_back(std::move(current));
      current = piece;
    } else {
      current += "\n\n";
      current += piece;
    }
    // Cut from the front by an offset, moving the rest once: a paragraph of megabytes stays linear.
    std::size_t from = 0;
    while (current.size() - from > limit) {
      std::size_t at = limit;
      while (at > 0 && is_continuation(current[from + at])) --at;
      if (at == 0) at = limit;  // no character starts in range: malformed text, cut anywhere
      chunks.push_back(current.substr(from, at));
      from += at;
    }
    if (from > 0) current.erase(0, from);
  }
  if (!current.empty() || chunks.empty()) chunks.push_back(std::move(current));
  return chunks;
}

Result<std::int64_t> index_page_rows(Connection& connection, const PageIndexInput& input, const std::stop_token& stop) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids, index_pages_rows(connection, std::span(&input, 1), stop));
  return ids.front();
}

Result<std::vector<std::int64_t>> index_pages_rows(Connection& connection, std::span<const PageIndexInput> inputs,
                                                   const std::stop_token& stop) {
  return with_deferred_transaction(connection, [inputs, &stop](Connection& c) -> Result<std::vector<std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(PageRowStatements statements, prepare_page_row_statements(c));
    std::vector<std::int64_t> ids;
    ids.reserve(inputs.size());
    for (const PageIndexInput& input : inputs) {
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, write_page_rows(statements, input, stop));
      ids.push_back(id);
    }
    return ids;
  });
}

Result<BegunPageRows> begin_page_rows(Connection& connection, const PageIndexInput& input, const std::stop_token& stop) {
  return with_deferred_transaction(connection, [&input, &stop](Connection& c) -> Result<BegunPageRows> {
    TAVRIN_ASSIGN_OR_RETURN(PageRowStatements statements, prepare_page_row_statements(c));
    PageIndexInput row_only{.slug = input.slug,
                            .title = input.title,
                            .kind = input.kind,
                            .frontmatter = input.frontmatter,
                            .compiled_body = input.compiled_body,
                            .timeline_body = input.timeline_body,
                            .index_text = {},
                            .links = {},
                            .tags = {},
                            .file_mtime = std::nullopt};
    BegunPageRows begun;
    TAVRIN_ASSIGN_OR_RETURN(begun.id, upsert_page_row(statements, row_only));
    TAVRIN_ASSIGN_OR_RETURN(begun.chunks,
                            chunks_to_write(statements, begun.id, chunk_page_text(input.index_text, kPageChunkLimit)));
    TAVRIN_RETURN_IF_ERROR(replace_body_links(statements, begun.id, {}, stop));
    TAVRIN_RETURN_IF_ERROR(replace_page_tags(statements, begun.id, input.tags, stop));
    return begun;
  });
}

Status add_page_chunks(Connection& connection, std::int64_t page_id, std::size_t first,
                       std::span<const std::string> chunks, const std::stop_token& stop) {
  auto added = with_deferred_transaction(connection, [page_id, first, chunks, &stop](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(PageRowStatements statements, prepare_page_row_statements(c));
    TAVRIN_RETURN_IF_ERROR(insert_page_chunks(statements, page_id, first, chunks, stop));
    return true;
  });
  if (!added) return fail(std::move(added).error());
  return {};
}

Status add_page_links(Connection& connection, std::int64_t page_id, std::span<const WikiLink> links,
                      const std::stop_token& stop) {
  auto added = with_deferred_transaction(connection, [page_id, links, &stop](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(PageRowStatements statements, prepare_page_row_statements(c));
    TAVRIN_RETURN_IF_ERROR(insert_body_links(statements, page_id, links, stop));
    return true;
  });
  if (!added) return fail(std::move(added).error());
  return {};
}

Status finish_page_rows(Connection& connection, std::int64_t page_id, const std::optional<std::string>& file_mtime) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, connection.prepare("UPDATE pages SET file_mtime = ?2 WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, file_mtime));
  return statement.run();
}

Result<std::int64_t> delete_page_row(Connection& connection, std::string_view slug) {
  // The chunks go by the cascade; their vectors, in a virtual table no key reaches, go first, in the
  // same transaction.
  return with_deferred_transaction(connection, [slug](Connection& c) -> Result<std::int64_t> {
    TAVRIN_ASSIGN_OR_RETURN(auto chunks, c.prepare("SELECT c.id FROM content_chunks c JOIN pages p ON p.id = c.page_id "
                                                   "WHERE p.slug = ?1"));
    TAVRIN_RETURN_IF_ERROR(chunks.bind(1, slug));
    TAVRIN_ASSIGN_OR_RETURN(auto ids, collect_rows<std::int64_t>(chunks, [](RowReader& row) { return row.int64(0); }));
    chunks.reset();
    if (!ids.empty()) {
      TAVRIN_ASSIGN_OR_RETURN(auto vector, c.prepare("DELETE FROM chunk_vecs WHERE chunk_id = ?1"));
      for (std::int64_t id : ids) {
        vector.reset();
        TAVRIN_RETURN_IF_ERROR(vector.bind(1, id));
        TAVRIN_RETURN_IF_ERROR(vector.run());
      }
    }
    TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("DELETE FROM pages WHERE slug = ?1"));
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, slug));
    TAVRIN_RETURN_IF_ERROR(statement.run());
    return c.changes();
  });
}

}  // namespace tavrin::database::vault
