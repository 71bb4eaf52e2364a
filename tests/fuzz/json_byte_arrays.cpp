// The bridge's reader of command messages, whose attachment bytes arrive as arrays of integers under
// "bytes". It accepts exactly what the lenient reader accepts, and nothing is cut: turning each byte
// value back into its array gives the lenient reader's value.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

// The value with every byte value written as the array of integers it came from.
nlohmann::json as_arrays(const nlohmann::json& value) {
  if (value.is_binary()) {
    nlohmann::json array = nlohmann::json::array();
    for (const std::uint8_t byte : value.get_binary()) array.push_back(byte);
    return array;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = as_arrays(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(as_arrays(element));
    return out;
  }
  return value;
}

}  // namespace

TAVRIN_FUZZ_TARGET(json_byte_arrays) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const auto lenient = tavrin::parse_json(text);
  const auto whole = tavrin::parse_json_with_byte_arrays(text, "bytes");
  FUZZ_CHECK(whole.has_value() == lenient.has_value());
  if (whole) FUZZ_CHECK(as_arrays(*whole) == *lenient);
  return 0;
}
