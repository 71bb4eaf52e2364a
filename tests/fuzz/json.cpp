// The JSON readers every outside document goes through: strict, lenient (last key wins), ordered and
// pruned. Whatever they accept stays within the nesting limit, writes back out, and reads back as the
// same value.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

template <typename Json>
int depth_of(const Json& value) {
  if (!value.is_structured() || value.empty()) return value.is_structured() ? 1 : 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

template <typename Json, typename Parse>
void check_round_trip(const Json& value, Parse parse) {
  FUZZ_CHECK(depth_of(value) <= tavrin::kMaxJsonDepth);
  const std::string text = value.dump();
  auto again = parse(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  FUZZ_CHECK(again->dump() == text);
}

}  // namespace

TAVRIN_FUZZ_TARGET(json) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);

  auto strict = tavrin::parse_json_strict(text);
  if (strict) check_round_trip(*strict, tavrin::parse_json_strict);
  auto ordered = tavrin::parse_ordered_json_strict(text);
  FUZZ_CHECK(ordered.has_value() == strict.has_value());
  if (ordered) {
    check_round_trip(*ordered, tavrin::parse_ordered_json_strict);
    FUZZ_CHECK(tavrin::to_plain_json(*ordered) == *strict);
  }

  auto lenient = tavrin::parse_json(text);
  // Strict input is lenient input with the same value.
  if (strict) FUZZ_CHECK(lenient.has_value() && *lenient == *strict);
  if (lenient) check_round_trip(*lenient, tavrin::parse_json);
  auto lenient_ordered = tavrin::parse_ordered_json(text);
  FUZZ_CHECK(lenient_ordered.has_value() == lenient.has_value());

  // Reading only the top level accepts and refuses what the whole reading does, and keeps its scalars.
  auto top = tavrin::parse_json_top_level(text);
  FUZZ_CHECK(top.has_value() == lenient.has_value());
  if (top && strict && top->is_structured()) {  // with a repeated key, an earlier scalar may stay
    std::size_t scalars = 0;
    for (const auto& item : *lenient) scalars += item.is_structured() ? 0 : 1;
    FUZZ_CHECK(top->size() == scalars);
  }

  auto pruned = tavrin::parse_json_pruned(text);
  if (lenient) FUZZ_CHECK(pruned.has_value() && *pruned == *lenient);
  if (pruned) check_round_trip(*pruned, tavrin::parse_json);
  return 0;
}
