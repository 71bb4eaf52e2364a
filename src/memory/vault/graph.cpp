#include "memory/vault/graph.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"
#include "platform/heap_return.hpp"

namespace tavrin::memory::vault {

namespace graph_impl {

// A lower-cased key (a view of a slug, or of a lowered copy the caller keeps) to the slug of its page
// (held by the node list).
using Table = std::unordered_map<std::string_view, const std::string*>;

std::string_view last_component(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string_view without_md(std::string_view text) {
  if (text.ends_with(".md")) text.remove_suffix(3);
  return text;
}

// Most slugs and link targets are lower-case ASCII already, which lower-casing leaves as it is: the
// character-by-character pass is kept for the others.
bool is_lower_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0 || (c >= 'A' && c <= 'Z'); });
}
// A text lower-cased, whole (a final sigma as such) or character by character: a view of the text itself
// when that leaves it as it is, else of the lowered copy kept in `copies`.
std::string_view lowered(std::string_view text, bool whole, std::deque<std::string>& copies) {
  return is_lower_ascii(text) ? text : std::string_view(copies.emplace_back(unicode_lowercase(text, whole)));
}

const std::string* find(const Table& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace graph_impl

using namespace graph_impl;

std::vector<std::pair<std::string, std::string>> resolve_graph_edges(const std::vector<GraphNode>& nodes,
                                                                     const std::vector<GraphLink>& links) {
  Table by_slug;       // the last page with a key wins
  Table by_slug_stem;  // the first page with a key keeps it, in the three below
  Table by_name;
  Table by_name_stem;
  // Only a link without a stored target page is looked up.
  const bool any_unresolved = std::any_of(links.begin(), links.end(), [](const GraphLink& link) { return !link.dst; });
  std::deque<std::string> keys;  // the tables' keys that are not views of a slug
  if (any_unresolved) {
    for (Table* table : {&by_slug, &by_slug_stem, &by_name, &by_name_stem}) table->reserve(nodes.size());
    for (const GraphNode& node : nodes) {
      by_slug[lowered(node.slug, true, keys)] = &node.slug;
      by_slug_stem.try_emplace(lowered(without_md(node.slug), false, keys), &node.slug);
      by_name.try_emplace(lowered(last_component(node.slug), true, keys), &node.slug);
      by_name_stem.try_emplace(lowered(without_md(last_component(node.slug)), false, keys), &node.slug);
    }
  }
  std::vector<std::pair<std::string, std::string>> edges;
  std::deque<std::string> copies;  // a link's lowered targets, while it is looked up
  for (const GraphLink& link : links) {
    std::optional<std::string> target = link.dst;
    if (!target) {
      copies.clear();
      const std::string* hit = find(by_slug, lowered(link.target, true, copies));
      if (hit == nullptr) hit = find(by_name, lowered(last_component(link.target), true, copies));
      if (hit == nullptr) {
        const std::string_view stem = lowered(without_md(link.target), false, copies);
        hit = find(by_slug_stem, stem);
        if (hit == nullptr) hit = find(by_name_stem, stem);
      }
      if (hit != nullptr) target = *hit;
    }
    if (!target || *target == link.src) continue;
    edges.emplace_back(link.src, std::move(*target));
  }
  return edges;
}

nlohmann::ordered_json empty_memory_graph() {
  return {{"nodes", nlohmann::ordered_json::array()}, {"edges", nlohmann::ordered_json::array()}};
}

namespace graph_impl {

// Link rows read per call: the index's one connection serves a page write or a quit between two calls,
// however many links the vault holds.
constexpr std::int64_t kGraphLinkRowsPerCall = 20'000;

struct StoredNode {
  std::int64_t id = 0;
  GraphNode node;
};

struct LinkRow {
  std::int64_t id = 0;
  std::int64_t src = 0;
  std::optional<std::int64_t> dst;
  std::string target;
  bool body = false;
};

Result<std::vector<StoredNode>> read_graph_nodes(database::Connection& c) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT id, slug, title, kind FROM pages ORDER BY slug"));
  return database::collect_rows<StoredNode>(statement, [](database::RowReader& row) {
    return StoredNode{.id = row.int64("id"),
                      .node = GraphNode{.slug = row.text("slug"), .title = row.text("title"), .kind = row.text("kind")}};
  });
}

// The last link row there is when the nodes are read: the slices stop there. A page written while they
// are read replaces its links with rows past it, which a later slice would otherwise count a second time.
Result<std::int64_t> read_last_link_id(database::Connection& c) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT COALESCE(MAX(id), 0) AS last FROM links"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> last, database::collect_rows<std::int64_t>(
                                                              statement, [](database::RowReader& row) { return row.int64("last"); }));
  return last.empty() ? 0 : last.front();
}

Result<std::vector<LinkRow>> read_link_rows_after(database::Connection& c, std::int64_t after, std::int64_t last) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          c.prepare("SELECT id, src_page, dst_page, dst_slug, link_source = 'body' AS body FROM links "
                                    "WHERE id > ?1 AND id <= ?3 ORDER BY id LIMIT ?2"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, after));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, kGraphLinkRowsPerCall));
  TAVRIN_RETURN_IF_ERROR(statement.bind(3, last));
  return database::collect_rows<LinkRow>(statement, [](database::RowReader& row) {
    return LinkRow{.id = row.int64("id"),
                   .src = row.int64("src_page"),
                   .dst = row.optional_int64("dst_page"),
                   .target = row.text("dst_slug"),
                   .body = row.flag("body")};
  });
}

}  // namespace graph_impl

Task<Result<nlohmann::ordered_json>> memory_graph(database::vault::Db db, std::string vault, std::stop_token stop) {
  nlohmann::ordered_json graph = empty_memory_graph();
  if (vault != "default") co_return graph;

  auto read_nodes = [](database::Connection& c) -> Result<std::pair<std::vector<StoredNode>, std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<StoredNode> nodes, read_graph_nodes(c));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t last, read_last_link_id(c));
    return std::pair{std::move(nodes), last};
  };
  Result<std::pair<std::vector<StoredNode>, std::int64_t>> read = co_await db.call(std::move(read_nodes));
  if (!read) co_return fail(read.error().what());
  const std::int64_t last_link = read->second;
  Result<std::vector<StoredNode>> stored = std::move(read->first);
  std::unordered_map<std::int64_t, std::size_t> place;  // page id -> its node
  place.reserve(stored->size());
  for (std::size_t i = 0; i < stored->size(); ++i) place.emplace((*stored)[i].id, i);

  // A page's degree counts every link row it is the source of, and every one it is the target of from
  // another page; the edges come from the body links alone.
  std::vector<GraphLink> links;
  for (std::int64_t after = 0;;) {
    if (stop.stop_requested()) co_return fail("the memory graph was not read: the program is quitting");
    auto read_links = [after, last_link](database::Connection& c) { return read_link_rows_after(c, after, last_link); };
    Result<std::vector<LinkRow>> rows = co_await db.call(std::move(read_links));
    if (!rows) co_return fail(rows.error().what());
    for (LinkRow& row : *rows) {
      auto src = place.find(row.src);
      if (src == place.end()) continue;  // a page removed since its nodes were read
      ++(*stored)[src->second].node.degree;
      auto dst = row.dst ? place.find(*row.dst) : place.end();
      if (dst != place.end() && *row.dst != row.src) ++(*stored)[dst->second].node.degree;
      if (!row.body) continue;
      links.push_back(GraphLink{.src = (*stored)[src->second].node.slug,
                                .target = std::move(row.target),
                                .dst = dst == place.end() ? std::nullopt
                                                          : std::optional<std::string>((*stored)[dst->second].node.slug)});
    }
    if (rows->size() < static_cast<std::size_t>(kGraphLinkRowsPerCall)) break;
    after = rows->back().id;
  }

  const bool large = links.size() > static_cast<std::size_t>(kGraphLinkRowsPerCall);
  {
    std::vector<GraphNode> nodes;
    nodes.reserve(stored->size());
    for (StoredNode& entry : *stored) nodes.push_back(std::move(entry.node));
    stored = std::vector<StoredNode>();
    for (const GraphNode& node : nodes) {
      graph["nodes"].push_back({{"id", node.slug},
                                {"title", node.title},
                                {"kind", node.kind},
                                {"degree", static_cast<std::uint64_t>(node.degree)}});
    }
    for (auto& [src, dst] : resolve_graph_edges(nodes, links)) {
      graph["edges"].push_back({{"src", std::move(src)}, {"dst", std::move(dst)}});
    }
  }
  // The link rows of a large vault are gone; the answer may be small, so the reply does not hand the heap
  // back: done here. A failed shrink only leaves the cache as it was.
  if (large) {
    links = std::vector<GraphLink>();
    place = {};
    // The index's page cache filled with the link pages as they were read; it gives them up too.
    auto shrink = [](database::Connection& c) { return c.exec("PRAGMA shrink_memory"); };
    (void)co_await db.call(std::move(shrink));
    (void)platform::trim_heap();
  }
  co_return graph;
}

}  // namespace tavrin::memory::vault
