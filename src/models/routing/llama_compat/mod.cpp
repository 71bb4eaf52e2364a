#include "models/routing/llama_compat/mod.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/routing/llama_compat/request.hpp"

namespace tavrin::models::routing::llama_compat {

namespace {

using nlohmann::json;

int rule_index(unsigned rule) {
  for (std::size_t i = 0; i < CompatRules::kRuleNumbers.size(); ++i) {
    if (CompatRules::kRuleNumbers[i] == rule) return static_cast<int>(i);
  }
  return -1;
}

std::optional<unsigned> rule_named(std::string_view item) {
  for (unsigned rule : CompatRules::kRuleNumbers) {
    if (item == std::to_string(rule)) return rule;
  }
  return std::nullopt;
}

std::string ascii_lower_trimmed(std::string_view text) {
  std::string out(trim_unicode_space(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode_space(*text).empty(); }

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

constexpr std::string_view kOverflowMessage = "The conversation no longer fits in the model's context.";

}  // namespace

bool CompatRules::is_on(unsigned rule) const {
  const int index = rule_index(rule);
  return index >= 0 && switches[static_cast<std::size_t>(index)];
}

void CompatRules::set(unsigned rule, bool on) {
  const int index = rule_index(rule);
  if (index >= 0) switches[static_cast<std::size_t>(index)] = on;
}

void rename_argument_keys(json& arguments, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (!arguments.is_string()) return;
  auto parsed = parse_json(arguments.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return;
  json& object = *parsed;
  for (const auto& [from, to] : pairs) {
    auto found = object.find(from);
    if (found == object.end()) continue;
    json value = std::move(*found);
    object.erase(found);
    object[to] = std::move(value);
  }
  arguments = object.dump(-1, ' ', false, json::error_handler_t::replace);
}

void restore_argument_names(json& arguments, const std::vector<ParamAlias>& pairs) {
  std::vector<std::pair<std::string, std::string>> back;
  back.reserve(pairs.size());
  for (const auto& pair : pairs) back.emplace_back(pair.alias, pair.param_name);
  rename_argument_keys(arguments, back);
}

std::string summary_entry(unsigned rule, std::uint64_t count, std::string_view label) {
  return fmt::format("r{} {} {}", rule, count, label);
}

std::optional<std::string> parse_compat_rule_list(std::string_view list, CompatRules& rules, bool on) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start);
    const std::string_view item = trim_unicode_space(piece);
    if (!item.empty()) {
      const auto rule = rule_named(item);
      if (!rule) return fmt::format("unknown rule '{}' (known: 1-9, 11, 14, 18)", item);
      rules.set(*rule, on);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

ParsedCompatSwitch parse_llama_compat_rules(const std::optional<std::string>& master,
                                            const std::optional<std::string>& enable,
                                            const std::optional<std::string>& disable) {
  if (master) {
    const std::string value = ascii_lower_trimmed(*master);
    if (value == "false" || value == "off" || value == "0") return {};
  }
  CompatRules rules;
  if (enable) {
    if (auto error = parse_compat_rule_list(*enable, rules, true)) {
      return {std::nullopt, fmt::format("TAVRIN_LLAMA_COMPAT_ENABLE: {}", *error)};
    }
  }
  if (disable) {
    if (auto error = parse_compat_rule_list(*disable, rules, false)) {
      return {std::nullopt, fmt::format("TAVRIN_LLAMA_COMPAT_DISABLE: {}", *error)};
    }
  }
  if (rules.is_on(1) && !rules.is_on(7)) {
    return {std::nullopt, "TAVRIN_LLAMA_COMPAT_DISABLE: rule 7 restores the names rule 1 flattens; turn off 1 and 7 "
                          "together"};
  }
  return {rules, std::nullopt};
}

LlamaCompatSwitch load_llama_compat_rules(const std::function<std::optional<std::string>(const char*)>& read) {
  const auto master = read("TAVRIN_LLAMA_COMPAT");
  const auto enable = read("TAVRIN_LLAMA_COMPAT_ENABLE");
  const auto disable = read("TAVRIN_LLAMA_COMPAT_DISABLE");
  ParsedCompatSwitch parsed = parse_llama_compat_rules(master, enable, disable);
  if (parsed.error) return {std::nullopt, "[routing] llama.cpp Responses adapter left off: " + *parsed.error};
  if (!parsed.rules) return {std::nullopt, "[routing] llama.cpp Responses adapter off (TAVRIN_LLAMA_COMPAT)"};
  std::vector<std::string> entries;
  if (!is_blank(enable)) entries.push_back(fmt::format("rules on {}", *enable));
  if (!is_blank(disable)) entries.push_back(fmt::format("rules off {}", *disable));
  std::string detail;
  if (!entries.empty()) detail = " (" + fmt::format("{}", fmt::join(entries, "; ")) + ")";
  return {parsed.rules, "[routing] llama.cpp Responses adapter on" + detail};
}

const std::optional<CompatRules>& llama_compat_rules() {
  static const std::optional<CompatRules> rules = [] {
    LlamaCompatSwitch loaded = load_llama_compat_rules(environment_text);
    // Whether it is on is a start-up detail for the log; a setting it could not read is said on the terminal.
    const bool misread = loaded.log_line.find("left off") != std::string::npos;
    log_line(misread ? LogLevel::warn : LogLevel::info, "", loaded.log_line,
             misread ? LogReach::everywhere : LogReach::log_only);
    return loaded.rules;
  }();
  return rules;
}

CompatPreparation prepare_compat_request(json& body, const CompatRules& rules) {
  const bool stream = body.is_object() && body.contains("stream") && body["stream"] == true;
  auto [state, stats] = adapt_llama_request(body, rules);
  if (auto summary = compat_request_summary(stats)) {
    log_line(LogLevel::info, "[routing] ", "llama compat request: " + *summary, LogReach::log_only);
  }
  return CompatPreparation{rules, std::move(state.maps), stream};
}

std::optional<std::vector<json>> context_overflow_events(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  auto text_is = [&](const char* key, std::string_view expected) {
    auto found = error->find(key);
    return found != error->end() && found->is_string() && found->get_ref<const std::string&>() == expected;
  };
  if (!text_is("type", "exceed_context_size_error") && !text_is("code", "context_length_exceeded")) {
    return std::nullopt;
  }
  auto message = error->find("message");
  const std::string text =
      message != error->end() && message->is_string() ? message->get<std::string>() : std::string(kOverflowMessage);
  const std::string id = new_overflow_response_id();
  json created = {{"type", "response.created"},
                  {"response", {{"id", id}, {"object", "response"}, {"status", "in_progress"}}}};
  json failed = {{"type", "response.failed"},
                 {"response",
                  {{"id", id},
                   {"object", "response"},
                   {"status", "failed"},
                   {"error", {{"code", "context_length_exceeded"}, {"message", text}}}}}};
  return std::vector<json>{std::move(created), std::move(failed)};
}

std::string new_overflow_response_id() {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return "resp_overflow_" + uuid;
}

std::string sse_event_text(const std::vector<json>& events) {
  std::string out;
  for (const json& event : events) {
    out += "event: ";
    if (event.is_object()) {
      if (auto type = event.find("type"); type != event.end() && type->is_string()) {
        out += type->get_ref<const std::string&>();
      }
    }
    out += "\ndata: ";
    out += event.dump(-1, ' ', false, json::error_handler_t::replace);
    out += "\n\n";
  }
  return out;
}

}  // namespace tavrin::models::routing::llama_compat
