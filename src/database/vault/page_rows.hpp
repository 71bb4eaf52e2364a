// The index rows of one vault page: its `pages` row, its tags, the wiki links of its body and its text
// cut into retrieval chunks, written together in one transaction; and the removal of a page's row.
// Chunks whose texts are unchanged keep their rows, so their vectors are never computed again.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(std::int64_t id, co_await db.call([input](Connection& c) {
//     return index_page_rows(c, input);
//   }));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"

namespace tavrin::database::vault {

// One wiki link of a page body: [[target#anchor|alias]].
struct WikiLink {
  std::string target;
  std::optional<std::string> anchor;
  std::optional<std::string> alias;
  friend bool operator==(const WikiLink&, const WikiLink&) = default;
};

// Everything the index needs of one page.
struct PageIndexInput {
  std::string slug;
  std::string title;
  std::string kind;
  std::string frontmatter;  // compact JSON text; "null" without front matter
  std::string compiled_body;
  std::string timeline_body;
  std::string index_text;  // the text cut into chunks
  std::vector<WikiLink> links;
  std::vector<std::string> tags;
  std::optional<std::string> file_mtime;
};

inline constexpr std::size_t kPageChunkLimit = 1500;

// The text of a page as its file carries it: both parts joined by one empty line.
std::string page_index_text(std::string_view compiled_body, std::string_view timeline_body);

// Paragraphs (split at blank lines) packed into chunks of at most `limit` bytes (never below 64);
// a paragraph longer than that is cut at character boundaries. Never empty: a blank text gives one
// empty chunk.
std::vector<std::string> chunk_page_text(std::string_view text, std::size_t limit);

// Upserts the page row and replaces its chunks (unless unchanged), body links and tags, all in one
// transaction; answers the page id. On failure nothing of the page's rows has changed. Once `stop` is
// requested the writes give up (error code "stopped") and the transaction is rolled back: a page of a
// million links does not hold a shutdown, and is indexed whole the next time.
[[nodiscard]] Result<std::int64_t> index_page_rows(Connection& connection, const PageIndexInput& input,
                                                   const std::stop_token& stop = {});

// index_page_rows for each page in turn, all in one transaction (a link finds the pages before it);
// answers their ids in the same order. On failure nothing of any page's rows has changed.
[[nodiscard]] Result<std::vector<std::int64_t>> index_pages_rows(Connection& connection,
                                                                 std::span<const PageIndexInput> inputs,
                                                                 const std::stop_token& stop = {});


// A page too large for one call of the index's thread, written over several so that other work on the
// index goes on between them, each call its own transaction: begin_page_rows upserts the row without
// its file time, replaces its tags and drops its body links, and drops its chunks unless they are
// unchanged (answering its id and the chunks still to add, none when unchanged); add_page_chunks and
// add_page_links add chunks and links after those the page has; finish_page_rows sets the file time
// last. A page cut short (a quit, a crash) keeps no time, so the next scan indexes it again. Stopping
// as index_page_rows does.
struct BegunPageRows {
  std::int64_t id = 0;
  std::vector<std::string> chunks;
};
[[nodiscard]] Result<BegunPageRows> begin_page_rows(Connection& connection, const PageIndexInput& input,
                                                    const std::stop_token& stop = {});
[[nodiscard]] Status add_page_chunks(Connection& connection, std::int64_t page_id, std::size_t first,
                                     std::span<const std::string> chunks, const std::stop_token& stop = {});
[[nodiscard]] Status add_page_links(Connection& connection, std::int64_t page_id, std::span<const WikiLink> links,
                                    const std::stop_token& stop = {});
[[nodiscard]] Status finish_page_rows(Connection& connection, std::int64_t page_id,
                                      const std::optional<std::string>& file_mtime);

// Deletes the slug's row (cascading to its chunks, links and tags) and its chunks' vectors; answers the
// rows deleted.
[[nodiscard]] Result<std::int64_t> delete_page_row(Connection& connection, std::string_view slug);

}  // namespace tavrin::database::vault
