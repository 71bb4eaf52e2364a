#include "database/vault/page_rows.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::vault {

namespace page_rows_impl {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Result<std::int64_t> upsert_page_row(Connection& c, const PageIndexInput& input) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          c.prepare("INSERT INTO pages (slug, title, kind, frontmatter, compiled_body, timeline_body, "
                                    "file_mtime, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP) "
                                    "ON CONFLICT (slug) DO UPDATE SET title = excluded.title, kind = excluded.kind, "
                                    "frontmatter = excluded.frontmatter, compiled_body = excluded.compiled_body, "
                                    "timeline_body = excluded.timeline_body, file_mtime = excluded.file_mtime, "
                                    "updated_at = CURRENT_TIMESTAMP RETURNING id"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, input.slug));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, input.title));
  TAVRIN_RETURN_IF_ERROR(statement.bind(3, input.kind));
  TAVRIN_RETURN_IF_ERROR(statement.bind(4, input.frontmatter));
  TAVRIN_RETURN_IF_ERROR(statement.bind(5, input.compiled_body));
  TAVRIN_RETURN_IF_ERROR(statement.bind(6, input.timeline_body));
  TAVRIN_RETURN_IF_ERROR(statement.bind(7, input.file_mtime));
  return statement.query_int64();
}

Status replace_page_chunks(Connection& c, std::int64_t page_id, std::string_view index_text) {
  std::vector<std::string> chunks = chunk_page_text(index_text, kPageChunkLimit);
  std::vector<std::string> old;
  {
    TAVRIN_ASSIGN_OR_RETURN(auto select,
                            c.prepare("SELECT body FROM content_chunks WHERE page_id = ?1 ORDER BY chunk_index"));
    TAVRIN_RETURN_IF_ERROR(select.bind(1, page_id));
    TAVRIN_ASSIGN_OR_RETURN(old, collect_rows<std::string>(select, [](RowReader& row) { return row.text("body"); }));
  }
  // Unchanged chunks keep their ids and so their vectors.
  if (old == chunks) return {};
  TAVRIN_ASSIGN_OR_RETURN(auto remove, c.prepare("DELETE FROM content_chunks WHERE page_id = ?1"));
  TAVRIN_RETURN_IF_ERROR(remove.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(remove.run());
  TAVRIN_ASSIGN_OR_RETURN(
      auto insert, c.prepare("INSERT INTO content_chunks (page_id, chunk_index, body) VALUES (?1, ?2, ?3) RETURNING id"));
  TAVRIN_ASSIGN_OR_RETURN(auto stale_vector, c.prepare("DELETE FROM chunk_vecs WHERE chunk_id = ?1"));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    insert.reset();
    TAVRIN_RETURN_IF_ERROR(insert.bind(1, page_id));
    TAVRIN_RETURN_IF_ERROR(insert.bind(2, static_cast<std::int64_t>(i)));
    TAVRIN_RETURN_IF_ERROR(insert.bind(3, chunks[i]));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t chunk_id, insert.query_int64());
    // An id can come back after the vector table outlived its chunk: a new chunk never starts with one.
    stale_vector.reset();
    TAVRIN_RETURN_IF_ERROR(stale_vector.bind(1, chunk_id));
    TAVRIN_RETURN_IF_ERROR(stale_vector.run());
  }
  return {};
}

Status replace_body_links(Connection& c, std::int64_t page_id, const std::vector<WikiLink>& links) {
  TAVRIN_ASSIGN_OR_RETURN(auto remove, c.prepare("DELETE FROM links WHERE src_page = ?1 AND link_source = 'body'"));
  TAVRIN_RETURN_IF_ERROR(remove.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(remove.run());
  TAVRIN_ASSIGN_OR_RETURN(auto lookup, c.prepare("SELECT id FROM pages WHERE slug = ?1"));
  TAVRIN_ASSIGN_OR_RETURN(auto insert,
                          c.prepare("INSERT INTO links (src_page, dst_page, dst_slug, anchor, alias, link_type, "
                                    "link_source) VALUES (?1, ?2, ?3, ?4, ?5, 'mentions', 'body') ON CONFLICT DO NOTHING"));
  for (const WikiLink& link : links) {
    std::optional<std::int64_t> target;
    lookup.reset();
    // A target that is missing (or cannot be looked up) stays unresolved until this page is written again.
    if (lookup.bind(1, link.target)) {
      if (auto id = lookup.query_int64()) target = *id;
    }
    insert.reset();
    TAVRIN_RETURN_IF_ERROR(insert.bind(1, page_id));
    TAVRIN_RETURN_IF_ERROR(insert.bind(2, target));
    TAVRIN_RETURN_IF_ERROR(insert.bind(3, link.target));
    TAVRIN_RETURN_IF_ERROR(insert.bind(4, link.anchor));
    TAVRIN_RETURN_IF_ERROR(insert.bind(5, link.alias));
    TAVRIN_RETURN_IF_ERROR(insert.run());
  }
  return {};
}

Status replace_page_tags(Connection& c, std::int64_t page_id, const std::vector<std::string>& tags) {
  TAVRIN_ASSIGN_OR_RETURN(auto remove, c.prepare("DELETE FROM tags WHERE page_id = ?1"));
  TAVRIN_RETURN_IF_ERROR(remove.bind(1, page_id));
  TAVRIN_RETURN_IF_ERROR(remove.run());
  TAVRIN_ASSIGN_OR_RETURN(auto insert, c.prepare("INSERT INTO tags (page_id, tag) VALUES (?1, ?2) ON CONFLICT DO NOTHING"));
  for (const std::string& tag : tags) {
    insert.reset();
    TAVRIN_RETURN_IF_ERROR(insert.bind(1, page_id));
    TAVRIN_RETURN_IF_ERROR(insert.bind(2, tag));
    TAVRIN_RETURN_IF_ERROR(insert.run());
  }
  return {};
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
    while (current.size() > limit) {
      std::size_t at = limit;
      while (at > 0 && is_continuation(current[at])) --at;
      if (at == 0) at = limit;  // no character starts in range: malformed text, cut anywhere
      chunks.push_back(current.substr(0, at));
      current.erase(0, at);
    }
  }
  if (!current.empty() || chunks.empty()) chunks.push_back(std::move(current));
  return chunks;
}

Result<std::int64_t> index_page_rows(Connection& connection, const PageIndexInput& input) {
  return with_deferred_transaction(connection, [&input](Connection& c) -> Result<std::int64_t> {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, upsert_page_row(c, input));
    TAVRIN_RETURN_IF_ERROR(replace_page_chunks(c, id, input.index_text));
    TAVRIN_RETURN_IF_ERROR(replace_body_links(c, id, input.links));
    TAVRIN_RETURN_IF_ERROR(replace_page_tags(c, id, input.tags));
    return id;
  });
}

Result<std::int64_t> delete_page_row(Connection& connection, std::string_view slug) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, connection.prepare("DELETE FROM pages WHERE slug = ?1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, slug));
  TAVRIN_RETURN_IF_ERROR(statement.run());
  return connection.changes();
}

}  // namespace tavrin::database::vault
