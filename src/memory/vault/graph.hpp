// The page graph of the memory view: every indexed page as a node with its number of link rows, and
// every body wiki link that can be matched to a page as an edge. Only the default vault has a graph.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"

namespace tavrin::memory::vault {

struct GraphNode {
  std::string slug;
  std::string title;
  std::string kind;
  std::int64_t degree = 0;
};

// One body link row: its page, the target as written, and the target page when the row has one.
struct GraphLink {
  std::string src;
  std::string target;
  std::optional<std::string> dst;
};

// The edges (source, target slug) of `links` over `nodes` (in slug order). A link without a stored
// target page is matched by lower-cased slug, last component, then either without a ".md" ending; self
// links and links that match nothing give no edge; repeated links give repeated edges.
std::vector<std::pair<std::string, std::string>> resolve_graph_edges(const std::vector<GraphNode>& nodes,
                                                                     const std::vector<GraphLink>& links);

// {nodes: [], edges: []}.
nlohmann::ordered_json empty_memory_graph();

// {nodes: [{id, title, kind, degree}], edges: [{src, dst}]}; both empty for a vault other than "default".
// A failed statement gives its "sqlite call: ..." text. The links are read a slice per call, so a page
// write waits for one slice at most; once `stop` is requested the reading gives up.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> memory_graph(database::vault::Db db, std::string vault,
                                                                std::stop_token stop = {});

}  // namespace tavrin::memory::vault
