#include "core/json.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin {
namespace {
namespace json_impl {

struct DuplicateKey {
  std::size_t key_index;  // among all object keys, in document order
  std::string key;
};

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

// The library quotes the token it stopped at ("...; last read: '<token>'", "parsing '<token>'"), which may
// be megabytes of the input: only a short excerpt of it, with its length, is kept.
std::string shorten_quoted_token(std::string_view reason) {
  const std::size_t open = reason.find('\'');
  const std::size_t close = reason.rfind('\'');
  if (open == std::string_view::npos || close <= open) return std::string(reason);
  const std::string_view token = reason.substr(open + 1, close - open - 1);
  if (token.size() <= kShortExcerptBytes) return std::string(reason);
  return std::string(reason.substr(0, open + 1)) + short_excerpt(token) + std::string(reason.substr(close));
}

// Arrays under `key` whose items are all integers 0 to 255 become binary values, whole, while they are
// read, so a large byte array never exists as one JSON node per byte.
struct ByteArrays {
  std::string_view key;
};

struct ReadOptions {
  bool refuse_duplicates = false;
  // Leave out what opens past the nesting limit instead of failing.
  bool prune = false;
  // Containers that open at this depth or deeper are read (their syntax and nesting checked) but not kept.
  std::size_t keep_depth = static_cast<std::size_t>(kMaxJsonDepth);
  const ByteArrays* byte_arrays = nullptr;
  // Where the keys given again are noted; none: not looked for.
  std::vector<RepeatedKey>* repeated = nullptr;
  // Read one value from the start and leave whatever follows it unread.
  bool first_value = false;
};

// Builds the value from the library's events in one pass, as its own reader does, with the nesting limit
// and the duplicate check on the way. The library's event reader keeps its own stack, so the depth of the
// text costs no recursion; each event costs one step (the callback reader rescanned a parent's members at
// every close, which made a long array of objects quadratic).
template <class Json>
class ValueBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using object_t = typename Json::object_t;
  using array_t = typename Json::array_t;

  enum class Failure { none, syntax, too_deep, duplicate_key, other };

  explicit ValueBuilder(const ReadOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) {
    if (take_byte(value >= 0 && value <= 255, value)) return true;
    return put(Json(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (take_byte(value <= 255, value)) return true;
    return put(Json(value));
  }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    if (skip_ > 0) return true;
    Frame& top = stack_.back();
    byte_key_ = options_.byte_arrays && key == options_.byte_arrays->key;
    pending_.existing = nullptr;
    auto& members = top.node->template get_ref<object_t&>();
    if constexpr (kOrdered) {
      if (top.index.empty() && members.size() < kLinearKeys) {
        for (auto& member : members) {
          if (member.first == key) pending_.existing = &member.second;
        }
      } else {
        if (top.index.empty()) {
          for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members.begin()[i].first, i);
        }
        if (auto found = top.index.find(key); found != top.index.end()) pending_.existing = &members.begin()[found->second].second;
      }
    } else {
      pending_.hint = members.lower_bound(key);
      if (pending_.hint != members.end() && pending_.hint->first == key) pending_.existing = &pending_.hint->second;
    }
    if (pending_.existing && options_.refuse_duplicates) {
      failure_ = Failure::duplicate_key;
      duplicate_ = DuplicateKey{key_count_, std::move(key)};
      return false;
    }
    if (pending_.existing && options_.repeated) {
      RepeatedKey& noted = options_.repeated->emplace_back();
      for (std::size_t i = 1; i < stack_.size(); ++i) noted.object.push_back(stack_[i].token);
      noted.key = key;
    }
    ++key_count_;
    pending_.key = std::move(key);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if constexpr (std::is_same_v<Exception, nlohmann::json::parse_error>) {
      failure_ = Failure::syntax;
      // `byte` counts the characters read, the last of which is the offending one.
      error_offset_ = error.byte > 0 ? error.byte - 1 : 0;
      error_text_ = shorten_quoted_token(parse_error_reason(error.what()));
    } else {
      // "[json.exception.out_of_range.406] number overflow parsing '1e400'": the library's tag is no help
      // to whoever reads the text.
      failure_ = Failure::other;
      std::string_view what = error.what();
      if (what.starts_with("[json.exception.")) {
        if (std::size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
      }
      error_text_ = shorten_quoted_token(what);
    }
    return false;
  }

  Failure failure() const { return failure_; }
  std::size_t error_offset() const { return error_offset_; }
  const std::string& error_text() const { return error_text_; }
  const DuplicateKey& duplicate() const { return duplicate_; }
  Json take() { return std::move(root_); }

 private:
  static constexpr bool kOrdered = std::is_same_v<Json, nlohmann::ordered_json>;
  // Objects of the ordered kind keep their members in a vector; past this many keys a hash index keeps the
  // lookup of each new key from scanning all the others.
  static constexpr std::size_t kLinearKeys = 32;

  struct Frame {
    Json* node;
    std::unordered_map<std::string, std::size_t> index;  // ordered objects past kLinearKeys only
    std::string token{};  // its key or index in the container around it, when repeated keys are noted
  };
  struct ObjectHint {
    typename object_t::iterator hint{};
  };
  struct PendingMember : std::conditional_t<kOrdered, std::monostate, ObjectHint> {
    std::string key;
    Json* existing = nullptr;  // the member of that key already there (the last one wins)
  };

  // Where a new value goes: the root, the end of the open array, or the member the last key named.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) return &top.node->template get_ref<array_t&>().emplace_back(std::move(value));
    if (pending_.existing) {
      *pending_.existing = std::move(value);
      return pending_.existing;
    }
    auto& members = top.node->template get_ref<object_t&>();
    if constexpr (kOrdered) {
      members.emplace_back(std::move(pending_.key), std::move(value));
      if (!top.index.empty()) top.index.emplace(members.back().first, members.size() - 1);
      return &members.back().second;
    } else {
      return &members.emplace_hint(pending_.hint, std::move(pending_.key), std::move(value))->second;
    }
  }

  bool put(Json value) {
    byte_key_ = false;
    if (skip_ > 0) return true;
    if (capture_.frame >= 0 && capture_.valid && capture_.frame + 1 == static_cast<int>(stack_.size())) {
      restore_bytes();
    }
    place(std::move(value));
    return true;
  }

  bool open(typename Json::value_t kind) {
    const bool byte_array = byte_key_ && kind == Json::value_t::array;
    byte_key_ = false;
    if (skip_ > 0) {
      ++skip_;
      if (!options_.prune && stack_.size() + static_cast<std::size_t>(skip_) > static_cast<std::size_t>(kMaxJsonDepth)) {
        failure_ = Failure::too_deep;
        return false;
      }
      return true;
    }
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      if (!options_.prune) {
        failure_ = Failure::too_deep;
        return false;
      }
      skip_ = 1;  // the member or element is left out, with all it holds
      return true;
    }
    if (stack_.size() >= options_.keep_depth) {
      skip_ = 1;
      return true;
    }
    if (capture_.frame >= 0 && capture_.valid && capture_.frame + 1 == static_cast<int>(stack_.size())) {
      restore_bytes();
    }
    std::string token;
    if (options_.repeated && !stack_.empty()) {
      const Json& around = *stack_.back().node;
      token = around.is_array() ? std::to_string(around.size()) : pending_.key;
    }
    Json* node = place(Json(kind));
    stack_.push_back(Frame{node, {}, std::move(token)});
    if (byte_array && capture_.frame < 0) capture_ = Capture{static_cast<int>(stack_.size()) - 1, true, {}};
    return true;
  }

  bool close() {
    byte_key_ = false;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (capture_.frame + 1 == static_cast<int>(stack_.size())) {
      if (capture_.valid) *stack_.back().node = Json::binary(std::move(capture_.bytes));
      capture_ = Capture{};
    }
    stack_.pop_back();
    return true;
  }

  // True when the number was kept as a byte of the array being captured.
  template <class Number>
  bool take_byte(bool is_byte, Number value) {
    if (skip_ > 0 || capture_.frame < 0 || !capture_.valid || capture_.frame + 1 != static_cast<int>(stack_.size())) {
      return false;
    }
    if (!is_byte) return false;  // put() turns the array back into numbers
    byte_key_ = false;
    capture_.bytes.push_back(static_cast<std::uint8_t>(value));
    return true;
  }

  // An item that is no byte: the array as it was sent, for the argument check to name.
  void restore_bytes() {
    auto& items = stack_.back().node->template get_ref<array_t&>();
    items.reserve(capture_.bytes.size());
    for (std::uint8_t byte : capture_.bytes) items.emplace_back(byte);
    capture_.bytes = {};
    capture_.valid = false;
  }

  struct Capture {
    int frame = -1;  // the captured array's place in the stack, else -1
    bool valid = true;
    std::vector<std::uint8_t> bytes;
  };

  const ReadOptions& options_;
  Json root_;
  std::vector<Frame> stack_;
  PendingMember pending_;
  int skip_ = 0;  // levels open inside a left-out container
  bool byte_key_ = false;  // the last key names byte arrays
  Capture capture_;
  std::size_t key_count_ = 0;
  Failure failure_ = Failure::none;
  std::size_t error_offset_ = 0;
  std::string error_text_;
  DuplicateKey duplicate_;
};

template <class Json>
Result<Json> parse_checked(std::string_view text, const ReadOptions& options) {
  // The library's reader takes a NUL byte for the end of its input and would ignore whatever follows; no
  // JSON text holds a raw NUL, so the whole input is judged by its length instead. A first-value read looks
  // no further than its value, where a NUL already ends the input too early.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos && !options.first_value) {
    return json_fail(text, nul, "unexpected NUL byte", "json_syntax");
  }
  ValueBuilder<Json> builder(options);
  bool read = false;
  try {
    read = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                           /*strict=*/!options.first_value, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("invalid JSON: {}", shorten_quoted_token(e.what())), "json_syntax");
  }
  using Failure = typename ValueBuilder<Json>::Failure;
  switch (builder.failure()) {
    case Failure::none:
      break;
    case Failure::too_deep:
      return json_fail(text, locate_too_deep(text, kMaxJsonDepth),
                       fmt::format("nested deeper than {} levels", kMaxJsonDepth), "json_too_deep");
    case Failure::duplicate_key:
      return json_fail(text, locate_key(text, builder.duplicate().key_index),
                       fmt::format("duplicate key {}", Json(builder.duplicate().key).dump()), "json_duplicate_key");
    case Failure::syntax:
      return json_fail(text, builder.error_offset(), builder.error_text(), "json_syntax");
    case Failure::other:
      return fail(fmt::format("invalid JSON: {}", builder.error_text()), "json_syntax");
  }
  if (!read) return json_fail(text, text.size(), "unexpected end of input", "json_syntax");
  return builder.take();
}

}  // namespace json_impl
}  // namespace

Result<nlohmann::json> parse_json_pruned(std::string_view text) {
  return json_impl::parse_checked<nlohmann::json>(text, {.prune = true});
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  return json_impl::parse_checked<nlohmann::json>(text, {.refuse_duplicates = true});
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
  return json_impl::parse_checked<nlohmann::ordered_json>(text, {.refuse_duplicates = true});
}

Result<nlohmann::json> parse_json(std::string_view text) {
  return json_impl::parse_checked<nlohmann::json>(text, {});
}

Result<nlohmann::json> parse_json_noting_repeats(std::string_view text, std::vector<RepeatedKey>& repeated) {
  return json_impl::parse_checked<nlohmann::json>(text, {.repeated = &repeated});
}

Result<nlohmann::ordered_json> parse_ordered_json_noting_repeats(std::string_view text,
                                                                std::vector<RepeatedKey>& repeated) {
  return json_impl::parse_checked<nlohmann::ordered_json>(text, {.repeated = &repeated});
}

Result<nlohmann::json> parse_json_top_level(std::string_view text) {
  return json_impl::parse_checked<nlohmann::json>(text, {.keep_depth = 1});
}

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> optional_text_member(const nlohmann::json& object, std::string_view key,
                                                bool& wrong_type) {
  const nlohmann::json* member = json_member(object, key);
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (!member->is_string()) {
    wrong_type = true;
    return std::nullopt;
  }
  return member->get<std::string>();
}

const nlohmann::ordered_json* json_member(const nlohmann::ordered_json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(std::string(key));
  return found == value.end() ? nullptr : &*found;
}

bool json_text_deeper_than(std::string_view text, int limit) {
  return json_impl::locate_too_deep(text, limit) < text.size();
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  Result<nlohmann::json> parsed = parse_json(text);
  if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*parsed);
}

Result<nlohmann::json> parse_json_with_byte_arrays(std::string_view text, std::string_view key,
                                                   std::vector<RepeatedKey>* repeated) {
  const json_impl::ByteArrays byte_arrays{key};
  return json_impl::parse_checked<nlohmann::json>(text, {.byte_arrays = &byte_arrays, .repeated = repeated});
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
  return json_impl::parse_checked<nlohmann::ordered_json>(text, {});
}

Result<nlohmann::ordered_json> parse_ordered_json_first_value(std::string_view text) {
  return json_impl::parse_checked<nlohmann::ordered_json>(text, {.first_value = true});
}

}  // namespace tavrin
