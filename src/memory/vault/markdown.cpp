#include "memory/vault/markdown.hpp"

#include <charconv>

#include <yaml-cpp/yaml.h>

namespace tavrin::memory::vault {

namespace markdown_impl {

// A plain scalar's type by the YAML 1.2 core schema; quoted scalars stay text.
nlohmann::json scalar_json(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  const char* begin = text.data() + (text.front() == '+' || text.front() == '-' ? 1 : 0);
  const char* end = text.data() + text.size();
  // Digits, a point and an exponent only: from_chars alone would also take "inf" and "nan".
  if (begin == end || text.find_first_not_of("0123456789.eE+-", 0) != std::string::npos) return text;
  const char* start = text.front() == '+' ? begin : text.data();
  std::int64_t integer = 0;
  if (auto [at, error] = std::from_chars(start, end, integer); error == std::errc() && at == end) return integer;
  double number = 0;
  if (auto [at, error] = std::from_chars(start, end, number); error == std::errc() && at == end) return number;
  return text;
}

nlohmann::json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& member : node) object[member.first.as<std::string>()] = to_json(member.second);
      return object;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : node) array.push_back(to_json(item));
      return array;
    }
    case YAML::NodeType::Scalar:
      return scalar_json(node);
    default:
      return nullptr;
  }
}

// The line starting at `at` without its line break, and where the next line starts.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next) {
  std::size_t end = text.find('\n', at);
  next = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace markdown_impl

using namespace markdown_impl;

SplitPage split_front_matter(std::string_view text) {
  std::size_t next = 0;
  if (line_at(text, 0, next) != "---" || next == text.size()) return {std::nullopt, std::string(text)};
  const std::size_t yaml_start = next;
  for (std::size_t at = next; at < text.size(); at = next) {
    if (line_at(text, at, next) != "---") continue;
    std::string yaml(text.substr(yaml_start, at - yaml_start));
    std::string body(text.substr(next));
    try {
      return {to_json(YAML::Load(yaml)), std::move(body)};
    } catch (const std::exception&) {
      return {std::nullopt, std::move(body)};
    }
  }
  return {std::nullopt, std::string(text)};
}

}  // namespace tavrin::memory::vault
