#include "memory/vault/graph.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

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

Task<Result<nlohmann::ordered_json>> memory_graph(database::vault::Db db, std::string vault) {
  nlohmann::ordered_json graph = empty_memory_graph();
  if (vault != "default") co_return graph;

  auto read_nodes = [](database::Connection& c) -> Result<std::vector<GraphNode>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement,
                            // One pass over the links counts every page's degree: a count per page would
                            // scan them once for each page. A link from a page to itself counts once.
                            c.prepare("SELECT p.slug, p.title, p.kind, COALESCE(d.degree, 0) AS degree FROM pages p "
                                      "LEFT JOIN (SELECT page, COUNT(*) AS degree FROM (SELECT src_page AS page FROM "
                                      "links UNION ALL SELECT dst_page FROM links WHERE dst_page IS NOT NULL AND "
                                      "dst_page IS NOT src_page) GROUP BY page) d ON d.page = p.id ORDER BY p.slug"));
    return database::collect_rows<GraphNode>(statement, [](database::RowReader& row) {
      return GraphNode{.slug = row.text("slug"),
                       .title = row.text("title"),
                       .kind = row.text("kind"),
                       .degree = row.int64("degree")};
    });
  };
  Result<std::vector<GraphNode>> nodes = co_await db.call(std::move(read_nodes));
  if (!nodes) co_return fail(nodes.error().what());

  auto read_links = [](database::Connection& c) -> Result<std::vector<GraphLink>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement,
                            c.prepare("SELECT src.slug, l.dst_slug, dst.slug FROM links l JOIN pages src ON src.id = "
                                      "l.src_page LEFT JOIN pages dst ON dst.id = l.dst_page WHERE l.link_source = "
                                      "'body'"));
    // Two of the columns are named "slug": they are read by place.
    return database::collect_rows<GraphLink>(statement, [](database::RowReader& row) {
      return GraphLink{.src = row.text(0), .target = row.text(1), .dst = row.optional_text(2)};
    });
  };
  Result<std::vector<GraphLink>> links = co_await db.call(std::move(read_links));
  if (!links) co_return fail(links.error().what());

  for (const GraphNode& node : *nodes) {
    graph["nodes"].push_back({{"id", node.slug},
                              {"title", node.title},
                              {"kind", node.kind},
                              {"degree", static_cast<std::uint64_t>(node.degree)}});
  }
  for (auto& [src, dst] : resolve_graph_edges(*nodes, *links)) {
    graph["edges"].push_back({{"src", std::move(src)}, {"dst", std::move(dst)}});
  }
  co_return graph;
}

}  // namespace tavrin::memory::vault
