#include "core/json.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrin {
namespace {
namespace json_impl {

struct DuplicateKey {
  std::size_t key_index;  // among all object keys, in document order
  std::string key;
};

struct TooDeep {};

// Byte offset of the quote that closes the string opening at `open` (escapes skipped); the text's end if
// it is never closed.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i;
}

// Byte offset of the bracket that opens level `limit + 1` in a text whose first `limit` levels were read; the
// text's end if there is none.
std::size_t locate_too_deep(std::string_view text, int limit) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '{':
      case '[':
        if (++depth > limit) return i;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case '"':
        i = closing_quote(text, i);
        break;
      default:
        break;
    }
  }
  return text.size();
}

// Byte offset of the `wanted`-th object key (0-based, document order) of a text already known to be
// valid JSON; text.size() if there are fewer keys.
std::size_t locate_key(std::string_view text, std::size_t wanted) {
  std::vector<char> open;
  bool expect_key = false;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '{':
        open.push_back('{');
        expect_key = true;
        break;
      case '[':
        open.push_back('[');
        expect_key = false;
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        expect_key = false;
        break;
      case ',':
        expect_key = !open.empty() && open.back() == '{';
        break;
      case ':':
        expect_key = false;
        break;
      case '"':
        if (expect_key) {
          if (seen == wanted) return i;
          ++seen;
          expect_key = false;
        }
        i = closing_quote(text, i);
        break;
      default:
        break;
    }
  }
  return text.size();
}

std::unexpected<Error> json_fail(std::string_view text, std::size_t offset, std::string_view reason,
                                 std::string code) {
  if (offset > text.size()) offset = text.size();
  std::string_view before = text.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fail(fmt::format("invalid JSON at byte {} (line {}, column {}): {}", offset, line, column, reason),
              std::move(code));
}

// nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>"; the
// position is reported in our own form, so keep only the reason.
std::string_view parse_error_reason(std::string_view what) {
  std::size_t at = what.find("parse error");
  if (at == std::string_view::npos) return what;
  std::size_t colon = what.find(": ", at);
  return colon == std::string_view::npos ? what : what.substr(colon + 2);
}

// Arrays under `key` whose items are all integers 0 to 255 become binary values of at most `keep` bytes
// while they are read, so a large byte array never exists as one JSON node per byte.
struct ByteArrays {
  std::string_view key;
  std::size_t keep = 0;
};

struct ByteCapture {
  int depth = -1;  // the array's depth while one is read, else -1
  bool pending_key = false;
  int key_depth = -1;
  bool valid = true;
  std::vector<std::uint8_t> bytes;
};

template <class Json>
bool capture_byte_event(const ByteArrays& spec, ByteCapture& capture, int depth, typename Json::parse_event_t event,
                        Json& parsed) {
  using Event = typename Json::parse_event_t;
  if (capture.depth < 0) {
    if (event == Event::key) {
      capture.pending_key = parsed.is_string() && parsed.template get_ref<const std::string&>() == spec.key;
      capture.key_depth = depth;
    } else if (event == Event::array_start && capture.pending_key && depth == capture.key_depth) {
      capture = ByteCapture{depth, false, -1, true, {}};
    } else if (event != Event::key) {
      capture.pending_key = false;
    }
    return true;
  }
  if (event == Event::array_end && depth == capture.depth) {
    if (capture.valid) {
      parsed = Json::binary(std::move(capture.bytes));
    } else {
      // An item that is no byte: the array as it was sent, for the argument check to name.
      Json restored = Json::array();
      for (std::uint8_t byte : capture.bytes) restored.push_back(byte);
      for (auto& item : parsed) restored.push_back(std::move(item));
      parsed = std::move(restored);
    }
    capture = ByteCapture{};
    return true;
  }
  if (!capture.valid || depth != capture.depth + 1) return true;
  if (event == Event::value && (parsed.is_number_unsigned() || parsed.is_number_integer())) {
    const auto value = parsed.template get<std::int64_t>();
    if (parsed.is_number_integer() && value >= 0 && value <= 255) {
      if (capture.bytes.size() < spec.keep) capture.bytes.push_back(static_cast<std::uint8_t>(value));
      return false;
    }
  }
  capture.valid = false;
  return true;
}

template <class Json>
Result<Json> parse_checked(std::string_view text, bool refuse_duplicates, const ByteArrays* byte_arrays = nullptr) {
  // The library's reader takes a NUL byte for the end of its input and would ignore whatever follows; no
  // JSON text holds a raw NUL, so the whole input is judged by its length instead.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return json_fail(text, nul, "unexpected NUL byte", "json_syntax");
  }
  std::vector<std::set<std::string>> open_objects;
  std::size_t key_count = 0;
  ByteCapture capture;
  typename Json::parser_callback_t on_event = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
    using Event = typename Json::parse_event_t;
    // `depth` counts the levels around the one that opens.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth) throw TooDeep{};
    if (byte_arrays && !capture_byte_event(*byte_arrays, capture, depth, event, parsed)) return false;
    if (!refuse_duplicates) return true;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key) {
      // Keys arrive decoded, so "a" and "\u0061" count as the same key.
      std::string key = parsed.template get<std::string>();
      if (open_objects.empty() || !open_objects.back().insert(key).second) {
        throw DuplicateKey{key_count, std::move(key)};
      }
      ++key_count;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return json_fail(text, locate_too_deep(text, kMaxJsonDepth),
                     fmt::format("nested deeper than {} levels", kMaxJsonDepth), "json_too_deep");
  } catch (const DuplicateKey& dup) {
    return json_fail(text, locate_key(text, dup.key_index), fmt::format("duplicate key {}", Json(dup.key).dump()),
                     "json_duplicate_key");
  } catch (const nlohmann::json::parse_error& e) {
    // `byte` counts the characters read, the last of which is the offending one.
    std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return json_fail(text, offset, parse_error_reason(e.what()), "json_syntax");
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()), "json_syntax");
  }
}

}  // namespace json_impl
}  // namespace

Result<nlohmann::json> parse_json_pruned(std::string_view text) {
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return json_impl::json_fail(text, nul, "unexpected NUL byte", "json_syntax");
  }
  // Returning false for a container that opens at the limit leaves it out, with everything inside it;
  // the library's reader keeps its own stack, so the depth of the text costs no recursion.
  nlohmann::json::parser_callback_t on_event = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    return !((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth);
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::parse_error& e) {
    std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return json_impl::json_fail(text, offset, json_impl::parse_error_reason(e.what()), "json_syntax");
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()), "json_syntax");
  }
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  return json_impl::parse_checked<nlohmann::json>(text, true);
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
  return json_impl::parse_checked<nlohmann::ordered_json>(text, true);
}

Result<nlohmann::json> parse_json(std::string_view text) {
  return json_impl::parse_checked<nlohmann::json>(text, false);
}

Result<nlohmann::json> parse_json_with_byte_arrays(std::string_view text, std::string_view key, std::size_t keep) {
  const json_impl::ByteArrays byte_arrays{key, keep};
  return json_impl::parse_checked<nlohmann::json>(text, false, &byte_arrays);
}

namespace {
namespace json_impl {

template <class To, class From>
To convert_json(const From& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), convert_json<To>(it.value()));
      return out;
    }
    case Kind::array: {
      To out = To::array();
      for (const auto& element : value) out.push_back(convert_json<To>(element));
      return out;
    }
    case Kind::string:
      return To(value.template get_ref<const typename From::string_t&>());
    case Kind::boolean:
      return To(value.template get<bool>());
    case Kind::number_integer:
      return To(value.template get<typename From::number_integer_t>());
    case Kind::number_unsigned:
      return To(value.template get<typename From::number_unsigned_t>());
    case Kind::number_float:
      return To(value.template get<typename From::number_float_t>());
    case Kind::binary:
      return To::binary(value.get_binary());
    case Kind::null:
    case Kind::discarded:
      break;
  }
  return To(nullptr);
}

}  // namespace json_impl
}  // namespace

nlohmann::json to_plain_json(const nlohmann::ordered_json& value) {
  return json_impl::convert_json<nlohmann::json>(value);
}

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) {
  return json_impl::convert_json<nlohmann::ordered_json>(value);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
  return json_impl::parse_checked<nlohmann::ordered_json>(text, false);
}

}  // namespace tavrin
