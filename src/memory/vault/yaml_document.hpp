// The one YAML document of a vault text (a page's front matter, sources.yaml). A text holding a second
// document after "..." or a "--- " line is no single document: read as its first alone, whatever follows
// would be dropped by the next rewrite of the page.
#pragma once

#include <string>

#include <yaml-cpp/node/node.h>

namespace tavrin::memory::vault {

// The document of `text`. Throws YAML::Exception when it does not parse, and std::runtime_error when it
// holds no document ("no YAML document") or more than one ("more than one YAML document", or "invalid
// YAML at line L, column C: no document can be read from there" where the parser stops moving on).
YAML::Node load_single_yaml_document(const std::string& text);

}  // namespace tavrin::memory::vault
