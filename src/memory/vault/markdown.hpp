// The front matter of a vault page: the YAML block between a first line "---" and the next line "---",
// read as JSON (a mapping becomes an object, scalars take the YAML core schema's types).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::memory::vault {

struct SplitPage {
  std::optional<nlohmann::json> front_matter;  // none without a front matter block or when it is not YAML
  std::string body;
};

SplitPage split_front_matter(std::string_view text);

}  // namespace tavrin::memory::vault
