// The bridge's reader of command messages, whose attachment bytes arrive as arrays of integers under
// "bytes". It accepts exactly what the lenient reader accepts; with the bridge's cap nothing is cut, so
// turning each byte value back into its array gives the lenient reader's value; with a small cap (the
// first byte) no byte value keeps more than the cap.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/framework/bridge.hpp"

namespace {

// The value with every byte value written as the array of integers it came from; the largest byte
// value seen goes to `longest`.
nlohmann::json as_arrays(const nlohmann::json& value, std::size_t& longest) {
  if (value.is_binary()) {
    longest = std::max(longest, value.get_binary().size());
    nlohmann::json array = nlohmann::json::array();
    for (const std::uint8_t byte : value.get_binary()) array.push_back(byte);
    return array;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = as_arrays(it.value(), longest);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(as_arrays(element, longest));
    return out;
  }
  return value;
}

}  // namespace

TAVRIN_FUZZ_TARGET(json_byte_arrays) {
  if (size == 0) return 0;
  const std::size_t small_cap = data[0] % 16;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);

  const auto lenient = tavrin::parse_json(text);
  const auto whole = tavrin::parse_json_with_byte_arrays(text, "bytes", tavrin::platform::framework::kByteArrayKeep);
  FUZZ_CHECK(whole.has_value() == lenient.has_value());
  if (whole) {
    std::size_t longest = 0;
    FUZZ_CHECK(as_arrays(*whole, longest) == *lenient);
  }
  const auto capped = tavrin::parse_json_with_byte_arrays(text, "bytes", small_cap);
  FUZZ_CHECK(capped.has_value() == lenient.has_value());
  if (capped) {
    std::size_t longest = 0;
    (void)as_arrays(*capped, longest);
    FUZZ_CHECK(longest <= small_cap);
  }
  return 0;
}
