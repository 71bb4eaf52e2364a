#include "models/routing/request_json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "models/providers/chat_wire.hpp"

namespace tavrin::models::routing {
namespace {

// Far under the general parser's limit: a deeper body is rare, and the general parser's error is the one to give.
constexpr int kScanDepth = 64;
// Nineteen digits may overflow 64 bits; such numbers are the general parser's.
constexpr std::size_t kScanDigits = 18;

// `Json` is either object form: the ordered one keeps members in the order they came.
template <typename Json>
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::optional<Json> whole() {
    Json value;
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

  // The members named in `names` of a top-level object, the others checked but not built.
  std::optional<Json> members(std::initializer_list<std::string_view> names) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '{') return std::nullopt;
    ++pos_;
    Json out = Json::object();
    auto& kept = out.template get_ref<typename Json::object_t&>();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (!read_key(scratch_)) return std::nullopt;
        if (std::find(names.begin(), names.end(), std::string_view(scratch_)) != names.end()) {
          auto [slot, added] = kept.try_emplace(scratch_);
          if (!added || !read_value(slot->second, 1)) return std::nullopt;
        } else if (!skip_value(1)) {
          return std::nullopt;
        }
        skip_space();
        if (pos_ == text_.size()) return std::nullopt;
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (text_[pos_] != ',') return std::nullopt;
        ++pos_;
      }
    }
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return out;
  }

 // What parse_chat_completion_reply takes from a chat completion, read from the text as it goes: nothing of
  // the reply is built but its tool calls. Nullopt for what the whole scan would not read, and for what
  // is better left to the tree (no choices, a first choice or message that is not an object, a repeated
  // member that is read).
  std::optional<providers::ChatCompletionResult> chat_reply(std::string_view requested_model) {
    providers::ChatCompletionResult result;
    result.finish_reason = "stop";
    bool choices = false;
    bool model_seen = false;
    bool usage = false;
    std::optional<std::string> model;
    const bool read = read_members(1, [&](std::string_view key, int depth) {
      if (key == "choices") return once(choices) && read_choices(result, depth);
      if (key == "model") return once(model_seen) && read_text(model, depth);
      if (key == "usage") return once(usage) && read_usage(result, depth);
      return skip_value(depth);
    });
    skip_space();
    if (!read || !choices || pos_ != text_.size()) return std::nullopt;
    result.model = model ? std::move(*model) : std::string(requested_model);
    return result;
  }

  // A plain Responses body (read_plain_responses_body), written compact as it is read.
  std::optional<PlainResponsesBody> responses_body() {
    PlainResponsesBody body;
    std::string& out = body.compact;
    out.reserve(text_.size() + 16);
    using Span = PlainResponsesBody::Span;
    // A member that must be a text without escapes; its span in `out`, quotes excluded.
    auto text_member = [&](std::optional<Span>& into) {
      if (!at('"')) return false;
      const std::size_t start = out.size();
      bool escaped = false;
      if (!copy_string(&out, escaped) || escaped) return false;
      into = Span{start + 1, out.size() - start - 2};
      return true;
    };
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '{') return std::nullopt;
    const bool read = copy_members(out, 1, [&](std::string_view key, int depth) {
      if (key == "model") {
        const std::size_t start = out.size();
        if (!text_member(body.model)) return false;
        body.model_value = Span{start, out.size() - start};
        return true;
      }
      if (key == "stream") {
        body.stream = at('t');
        return copy_value(out, depth);
      }
      if (key == "prompt_cache_key") return text_member(body.prompt_cache_key);
      if (key == "client_metadata" && at('{')) {
        return copy_members(out, depth + 1, [&](std::string_view inner_key, int inner) {
          if (inner_key == "thread_id") return text_member(body.thread_id);
          return copy_value(out, inner);
        });
      }
      if (key == "input" && at('[')) return copy_input(out, depth + 1, body.continuation);
      return copy_value(out, depth);
    });
    skip_space();
    if (!read || pos_ != text_.size()) return std::nullopt;
    return body;
  }

 private:
  // False when the member was read before: the general parser keeps the last of repeated members.
  static bool once(bool& seen) { return !std::exchange(seen, true); }

  // An object at `depth`, each member's value read by `visit(name, depth)`; the name is not kept past the
  // start of the value's reading.
  template <typename Visit>
  bool read_members(int depth, Visit&& visit) {
    if (depth > kScanDepth) return false;
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '{') return false;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!read_key(scratch_)) return false;
      if (!visit(std::string_view(scratch_), depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool at(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // A text is kept; any other value is read past and leaves `out` empty, as string_member has it.
  bool read_text(std::optional<std::string>& out, int depth) {
    if (!at('"')) return skip_value(depth);
    std::string text;
    if (!read_string(text)) return false;
    out = std::move(text);
    return true;
  }

  // A count as wire_count reads it: a whole number not below zero; anything else counts 0.
  bool read_count(std::uint64_t& out, int depth) {
    skip_space();
    if (pos_ == text_.size() || (text_[pos_] != '-' && (text_[pos_] < '0' || text_[pos_] > '9'))) {
      return skip_value(depth);
    }
    Json number;
    if (!read_integer(number)) return false;
    out = number.is_number_unsigned() ? number.template get<std::uint64_t>() : 0;
    return true;
  }

  bool read_choices(providers::ChatCompletionResult& result, int depth) {
    if (!at('[') || depth + 1 > kScanDepth) return false;
    ++pos_;
    if (!at('{')) return false;  // no choice, or a first one that is not an object
    bool message = false;
    bool finish = false;
    const bool first = read_members(depth + 2, [&](std::string_view key, int inner) {
      if (key == "message") return once(message) && at('{') && read_message(result, inner + 1);
      if (key == "finish_reason") {
        std::optional<std::string> reason;
        if (!once(finish) || !read_text(reason, inner)) return false;
        if (reason) result.finish_reason = std::move(*reason);
        return true;
      }
      return skip_value(inner);
    });
    if (!first) return false;
    for (;;) {
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      if (!skip_value(depth + 1)) return false;
    }
  }

  bool read_message(providers::ChatCompletionResult& result, int depth) {
    bool content = false;
    bool calls = false;
    return read_members(depth, [&](std::string_view key, int inner) {
      if (key == "content") return once(content) && read_text(result.content, inner);
      if (key == "tool_calls") {
        if (!once(calls)) return false;
        Json value;
        if (!read_value(value, inner)) return false;
        result.tool_calls = std::move(value);
        return true;
      }
      return skip_value(inner);
    });
  }

  bool read_usage(providers::ChatCompletionResult& result, int depth) {
    if (!at('{')) return skip_value(depth);  // counts nothing
    bool prompt = false;
    bool completion = false;
    bool prompt_details = false;
    bool completion_details = false;
    return read_members(depth + 1, [&](std::string_view key, int inner) {
      if (key == "prompt_tokens") return once(prompt) && read_count(result.prompt_tokens, inner);
      if (key == "completion_tokens") return once(completion) && read_count(result.completion_tokens, inner);
      if (key == "prompt_tokens_details") {
        return once(prompt_details) && read_detail(result.cached_tokens, "cached_tokens", inner);
      }
      if (key == "completion_tokens_details") {
        return once(completion_details) && read_detail(result.reasoning_tokens, "reasoning_tokens", inner);
      }
      return skip_value(inner);
    });
  }

  // One count of a details object, as nested_count reads it.
  bool read_detail(std::uint64_t& out, std::string_view name, int depth) {
    if (!at('{')) return skip_value(depth);
    bool seen = false;
    return read_members(depth + 1, [&](std::string_view key, int inner) {
      if (key == name) return once(seen) && read_count(out, inner);
      return skip_value(inner);
    });
  }

  // A member's name and its colon, the name in `key`.
  bool read_key(std::string& key) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '"') return false;
    key.clear();
    if (!read_string(key)) return false;
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // A value held to the same grammar as read_value, with nothing built. A repeated key within it is let
  // be: the general parser takes it too, and the value is not kept.
  bool skip_value(int depth) {
    skip_space();
    if (pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return skip_container(depth + 1, '}');
      case '[':
        return skip_container(depth + 1, ']');
      case '"':
        scratch_.clear();
        return read_string(scratch_);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        Json number;
        return read_integer(number);
      }
    }
  }

  bool skip_container(int depth, char close) {
    if (depth > kScanDepth) return false;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (close == '}' && !read_key(scratch_)) return false;
      if (!skip_value(depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == close) {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool read_value(Json& out, int depth) {
    skip_space();
    if (pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return read_integer(out);
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kScanDepth) return false;
    ++pos_;
    out = Json::object();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != '"') return false;
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      // A repeated key keeps the last value, as the general parser has it; that is its to do.
      auto& members = out.template get_ref<typename Json::object_t&>();
      auto [slot, added] = [&] {
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
          return members.emplace(std::move(key), Json());
        } else {
          return members.try_emplace(std::move(key));
        }
      }();
      if (!added) return false;
      if (!read_value(slot->second, depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool read_array(Json& out, int depth) {
    if (depth > kScanDepth) return false;
    ++pos_;
    out = Json::array();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    auto& elements = out.template get_ref<typename Json::array_t&>();
    for (;;) {
      if (!read_value(elements.emplace_back(), depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // A text whose bytes are UTF-8 and whose escapes are the short ones; a \u escape is the general parser's.
  bool read_string(std::string& out) {
    ++pos_;
    bool wide = false;  // holds bytes past ASCII, checked once at the end
    for (;;) {
      const std::size_t run = pos_;
      for (;;) {
        pos_ += providers::plain_ascii_prefix(text_.substr(pos_));
        if (pos_ == text_.size()) break;
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        wide = wide || b >= 0x80;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (pos_ == text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      if (text_[pos_] == '"') {
        ++pos_;
        return !wide || is_valid_utf8(out);
      }
      if (pos_ + 1 == text_.size()) return false;
      char decoded = 0;
      switch (text_[pos_ + 1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;
      }
      out += decoded;
      pos_ += 2;
    }
  }

  // A whole number as the general parser stores it: unsigned when not negative. Fractions, exponents, a
  // negative zero and long numbers are its to read.
  bool read_integer(Json& out) {
    const bool negative = text_[pos_] == '-';
    std::size_t at = pos_ + (negative ? 1 : 0);
    const std::size_t first = at;
    while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
    const std::size_t digits = at - first;
    if (digits == 0 || digits > kScanDigits) return false;
    if (text_[first] == '0' && (digits > 1 || negative)) return false;
    if (at < text_.size() && (text_[at] == '.' || text_[at] == 'e' || text_[at] == 'E')) return false;
    std::uint64_t value = 0;
    for (std::size_t i = first; i < at; ++i) value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
    if (negative) {
      out = -static_cast<std::int64_t>(value);
    } else {
      out = value;
    }
    pos_ = at;
    return true;
  }

  // The string at pos_ read past, its bytes held to read_string's checks, and written to `out` (when given)
  // as the dump writes the text it holds: as it came but for "\/", which the dump writes "/". `escaped`
  // says whether it held an escape.
  bool copy_string(std::string* out, bool& escaped) {
    const std::size_t open = pos_++;
    bool wide = false;
    escaped = false;
    for (;;) {
      pos_ += providers::plain_ascii_prefix(text_.substr(pos_));
      if (pos_ == text_.size()) return false;
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') break;
      if (b < 0x20) return false;
      if (b == '\\') {
        if (pos_ + 1 == text_.size()) return false;
        switch (text_[pos_ + 1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          default: return false;
        }
        escaped = true;
        pos_ += 2;
        continue;
      }
      wide = wide || b >= 0x80;
      ++pos_;
    }
    // An escape stands for one ASCII byte, so the bytes past ASCII are valid UTF-8 in the text as they are
    // in what it holds.
    const std::string_view raw = text_.substr(open + 1, pos_ - open - 1);
    ++pos_;
    if (wide && !is_valid_utf8(raw)) return false;
    if (out == nullptr) return true;
    *out += '"';
    if (!escaped) {
      *out += raw;
    } else {
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
          if (raw[i + 1] != '/') *out += '\\';
          *out += raw[++i];
        } else {
          *out += raw[i];
        }
      }
    }
    *out += '"';
    return true;
  }

  // The value at pos_ written compact to `out`, held to read_value's grammar and depth; a repeated name in
  // any object of it leaves the body to the tree, which keeps only one of them.
  bool copy_value(std::string& out, int depth) {
    skip_space();
    if (pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return copy_members(out, depth + 1, [&](std::string_view, int inner) { return copy_value(out, inner); });
      case '[':
        return copy_elements(out, depth + 1, [&](int inner) { return copy_value(out, inner); });
      case '"': {
        bool escaped = false;
        return copy_string(&out, escaped);
      }
      case 't':
        return literal("true") && (out += "true", true);
      case 'f':
        return literal("false") && (out += "false", true);
      case 'n':
        return literal("null") && (out += "null", true);
      default: {
        // A whole number as read_integer takes it is written by the dump as it came.
        const std::size_t start = pos_;
        Json number;
        if (!read_integer(number)) return false;
        out += text_.substr(start, pos_ - start);
        return true;
      }
    }
  }

  // The object at pos_ (of `depth`), each member's value written by `value(name, depth)`. A name with an
  // escape, or one the object has already, leaves the body to the tree.
  template <typename Value>
  bool copy_members(std::string& out, int depth, Value&& value) {
    if (depth > kScanDepth) return false;
    ++pos_;
    out += '{';
    const std::size_t names_from = names_.size();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out += '}';
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != '"') return false;
      const std::size_t open = pos_;
      bool escaped = false;
      if (!copy_string(nullptr, escaped) || escaped) return false;
      const std::string_view name = text_.substr(open + 1, pos_ - open - 2);
      if (std::find(names_.begin() + static_cast<std::ptrdiff_t>(names_from), names_.end(), name) != names_.end()) {
        return false;
      }
      names_.push_back(name);
      out += text_.substr(open, pos_ - open);
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      out += ':';
      if (!value(name, depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        out += '}';
        names_.resize(names_from);
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      out += ',';
    }
  }

  // The array at pos_ (of `depth`), each element written by `element(depth)`.
  template <typename Element>
  bool copy_elements(std::string& out, int depth, Element&& element) {
    if (depth > kScanDepth) return false;
    ++pos_;
    out += '[';
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      out += ']';
      return true;
    }
    for (;;) {
      if (!element(depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        out += ']';
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      out += ',';
    }
  }

  // An "input" array, `continuation` set by its last item.
  bool copy_input(std::string& out, int depth, bool& continuation) {
    return copy_elements(out, depth, [&](int inner) {
      continuation = false;
      if (!at('{')) return copy_value(out, inner);
      return copy_members(out, inner + 1, [&](std::string_view key, int member_depth) {
        if (key != "type" || !at('"')) return copy_value(out, member_depth);
        const std::size_t start = out.size();
        bool escaped = false;
        if (!copy_string(&out, escaped) || escaped) return false;
        const std::string_view type = std::string_view(out).substr(start + 1, out.size() - start - 2);
        continuation = type.size() >= 7 && type.ends_with("_output");
        return true;
      });
    });
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // names and texts that are checked, not kept
  std::vector<std::string_view> names_;  // the names of the objects being written, innermost last
};

}  // namespace

std::optional<nlohmann::json> read_plain_json(std::string_view text) { return Scan<nlohmann::json>(text).whole(); }

std::optional<nlohmann::ordered_json> read_plain_ordered_json(std::string_view text) {
  return Scan<nlohmann::ordered_json>(text).whole();
}

std::optional<providers::ChatCompletionResult> read_plain_chat_reply(std::string_view text,
                                                                    std::string_view requested_model) {
  return Scan<nlohmann::json>(text).chat_reply(requested_model);
}

std::optional<nlohmann::json> read_plain_members(std::string_view text,
                                                 std::initializer_list<std::string_view> names) {
  return Scan<nlohmann::json>(text).members(names);
}

std::optional<PlainResponsesBody> read_plain_responses_body(std::string_view text) {
  return Scan<nlohmann::ordered_json>(text).responses_body();
}

std::string PlainResponsesBody::upstream_text(std::string_view model) const {
  if (model.empty()) return compact;
  std::string out;
  out.reserve(compact.size() + model.size() + 12);
  if (model_value) {
    out.append(compact, 0, model_value->at);
    providers::append_json_string(out, model, nlohmann::json::error_handler_t::replace);
    out.append(compact, model_value->at + model_value->size);
    return out;
  }
  // A member set where there was none comes last.
  out.append(compact, 0, compact.size() - 1);
  if (compact.size() > 2) out += ',';
  out += "\"model\":";
  providers::append_json_string(out, model, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

Result<nlohmann::json> parse_request_json(std::string_view text) {
  if (std::optional<nlohmann::json> plain = read_plain_json(text)) return std::move(*plain);
  return parse_json(text);
}

Result<nlohmann::ordered_json> parse_request_ordered_json(std::string_view text) {
  if (std::optional<nlohmann::ordered_json> plain = read_plain_ordered_json(text)) return std::move(*plain);
  return parse_ordered_json(text);
}

}  // namespace tavrin::models::routing
