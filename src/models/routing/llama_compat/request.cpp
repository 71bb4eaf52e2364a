#include "models/routing/llama_compat/request.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::models::routing::llama_compat {
namespace {

using nlohmann::json;

const std::string* string_field(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string text_or(const json& value, const char* key, std::string_view fallback = {}) {
  const std::string* text = string_field(value, key);
  return text ? *text : std::string(fallback);
}

bool type_is(const json& value, std::string_view type) {
  const std::string* found = string_field(value, "type");
  return found && *found == type;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

json input_text_part(std::string text) { return json{{"type", "input_text"}, {"text", std::move(text)}}; }

json user_message(json content) {
  return json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
}

// The name a "function" or "custom" tool definition offers.
const std::string* tool_definition_name(const json& tool) {
  if (!type_is(tool, "function") && !type_is(tool, "custom")) return nullptr;
  return string_field(tool, "name");
}

json freeform_tool_as_function(LlamaCompatState& state, const json& tool, const std::string& name) {
  state.maps.freeform.insert(name);
  std::string description = text_or(tool, "description");
  if (tool.is_object() && tool.contains("format")) {
    const json& format = tool["format"];
    const std::string syntax = text_or(format, "syntax", "grammar");
    if (const std::string* definition = string_field(format, "definition")) {
      description += fmt::format(
          "\n\nPass the complete input as the `input` string argument. It must match this {} grammar:\n{}", syntax,
          *definition);
    }
  }
  json input = {{"type", "string"}, {"description", "The complete freeform input for this tool."}};
  json parameters = {{"type", "object"},
                     {"properties", {{"input", std::move(input)}}},
                     {"required", json::array({"input"})},
                     {"additionalProperties", false}};
  return json{{"type", "function"},
              {"name", name},
              {"description", std::move(description)},
              {"strict", false},
              {"parameters", std::move(parameters)}};
}

void append_namespace_description(json& tool, const std::string& namespace_description) {
  if (namespace_description.empty()) return;
  const std::string* own = string_field(tool, "description");
  if (!own || own->empty()) {
    tool["description"] = namespace_description;
  } else {
    tool["description"] = fmt::format("{}\n\n({})", *own, namespace_description);
  }
}

void register_param_alias(LlamaCompatState& state, const std::string& tool, std::string alias, std::string declared) {
  state.maps.param_aliases[tool].push_back(ParamAlias{std::move(alias), std::move(declared)});
}

class RequestRewrite {
 public:
  RequestRewrite(json& body, const CompatRules& rules) : body_(body), rules_(rules) {}

  void run() {
    if (!body_.is_object()) return;
    if (rules_.is_on(1)) collect_reserved_names();
    if (body_.contains("tools") && body_["tools"].is_array()) rebuild_tools();
    if (rules_.is_on(11)) alias_parameters();
    if (body_.contains("input") && body_["input"].is_array()) {
      json& input = body_["input"];
      if (rules_.is_on(3)) drop_unsupported_items(input);
      if (rules_.is_on(5)) move_tool_images(input);
      if (rules_.is_on(2)) freeform_history(input);
      if (rules_.is_on(1)) rename_history_calls(input);
      if (rules_.is_on(4)) synthesize_call_ids(input);
      if (rules_.is_on(6)) repair_reasoning(input);
      if (rules_.is_on(11)) alias_history_arguments(input);
      if (rules_.is_on(14)) fold_developer_messages(input);
    }
  }

  LlamaCompatState state;
  LlamaRequestStats stats;

 private:
  void collect_reserved_names() {
    const json* tools = body_.contains("tools") ? &body_["tools"] : nullptr;
    if (!tools || !tools->is_array()) return;
    for (const json& tool : *tools) {
      if (const std::string* name = tool_definition_name(tool)) state.reserved_names.insert(*name);
    }
  }

  void rebuild_tools() {
    json old = std::move(body_["tools"]);
    json rebuilt = json::array();
    for (json& tool : old) {
      const std::string* type = string_field(tool, "type");
      if (!type || *type == "function") {
        rebuilt.push_back(std::move(tool));
      } else if (*type == "namespace" && rules_.is_on(1)) {
        flatten_namespace(tool, rebuilt);
        ++stats.namespaces_flattened;
      } else if (*type == "custom" && rules_.is_on(2)) {
        rebuilt.push_back(freeform_tool_as_function(state, tool, text_or(tool, "name")));
        ++stats.freeform_tools;
      } else {
        const std::string* name = string_field(tool, "name");
        stats.unsupported_tools.push_back(name ? fmt::format("{}:{}", *type, *name) : *type);
        if (!rules_.is_on(3)) rebuilt.push_back(std::move(tool));
      }
    }
    body_["tools"] = std::move(rebuilt);
  }

  void flatten_namespace(json& tool, json& out) {
    const std::string namespace_name = text_or(tool, "name");
    const std::string description = text_or(tool, "description");
    if (!tool.contains("tools") || !tool["tools"].is_array()) return;
    for (json& inner : tool["tools"]) {
      if (!inner.is_object()) continue;
      const std::string* type = string_field(inner, "type");
      if (type && *type == "custom" && rules_.is_on(2)) {
        const std::string flat = flat_tool_name(state, namespace_name, text_or(inner, "name"));
        json function = freeform_tool_as_function(state, inner, flat);
        append_namespace_description(function, description);
        out.push_back(std::move(function));
        ++stats.freeform_tools;
      } else if (type && *type == "function") {
        inner["name"] = flat_tool_name(state, namespace_name, text_or(inner, "name"));
        append_namespace_description(inner, description);
        out.push_back(std::move(inner));
        ++stats.tools_flattened;
      } else {
        const std::string where = fmt::format("{}/{}", namespace_name, text_or(inner, "name", "?"));
        stats.unsupported_tools.push_back(
            fmt::format("{}:{} (inside namespace)", type ? *type : std::string("?"), where));
      }
    }
  }

  void alias_parameters() {
    if (!body_.contains("tools") || !body_["tools"].is_array()) return;
    for (json& tool : body_["tools"]) {
      const std::string* name_text = string_field(tool, "name");
      if (!name_text || !tool.contains("parameters") || !tool["parameters"].is_object()) continue;
      const std::string tool_name = *name_text;
      json& parameters = tool["parameters"];
      if (!parameters.contains("properties") || !parameters["properties"].is_object()) continue;
      json& properties = parameters["properties"];
      std::vector<std::string> declared;
      for (auto it = properties.begin(); it != properties.end(); ++it) {
        const std::string& key = it.key();
        if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
          declared.push_back(key);
        }
      }
      std::map<std::string, std::string> renamed;
      unsigned n = 1;
      for (const std::string& name : declared) {
        std::string kept;
        for (char c : name) {
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') kept += c;
        }
        std::string alias = kept.empty() ? fmt::format("p{}", n) : fmt::format("p{}_{}", n, kept);
        while (properties.contains(alias)) {
          ++n;
          alias = fmt::format("p{}", n);
        }
        ++n;
        json value = std::move(properties[name]);
        properties.erase(name);
        properties[alias] = std::move(value);
        register_param_alias(state, tool_name, alias, name);
        renamed[name] = alias;
        ++stats.params_aliased;
      }
      if (!renamed.empty() && parameters.contains("required") && parameters["required"].is_array()) {
        for (json& required : parameters["required"]) {
          if (!required.is_string()) continue;
          auto found = renamed.find(required.get<std::string>());
          if (found != renamed.end()) required = found->second;
        }
      }
    }
  }

  void drop_unsupported_items(json& input) {
    static const std::set<std::string, std::less<>> kDropped = {
        "compaction",         "web_search_call",    "additional_tools",   "tool_search_call",     "compaction_summary",
        "context_compaction", "compaction_trigger", "tool_search_output", "image_generation_call"};
    json kept = json::array();
    for (json& item : input) {
      const std::string* type = string_field(item, "type");
      if (type && kDropped.contains(*type)) {
        ++stats.history_items_dropped;
        continue;
      }
      kept.push_back(std::move(item));
    }
    json converted = json::array();
    for (json& item : kept) {
      if (!type_is(item, "agent_message")) {
        converted.push_back(std::move(item));
        continue;
      }
      if (auto message = convert_agent_message(item)) {
        converted.push_back(std::move(*message));
        ++stats.agent_messages_converted;
      } else {
        ++stats.history_items_dropped;
      }
    }
    input = std::move(converted);
  }

  static std::optional<std::string> agent_message_text(const json& item) {
    if (!item.contains("content") || !item["content"].is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const json& part : item["content"]) {
      const std::string* text = string_field(part, "text");
      if (!type_is(part, "input_text") || !text) return std::nullopt;
      texts.push_back(*text);
    }
    std::string joined = join(texts, "\n");
    if (trim_unicode_space(joined).empty()) return std::nullopt;
    return joined;
  }

  static std::optional<json> convert_agent_message(const json& item) {
    auto text = agent_message_text(item);
    if (!text) return std::nullopt;
    std::string wrapped = fmt::format("<agent_message from=\"{}\" to=\"{}\">\n{}\n</agent_message>",
                                      text_or(item, "author"), text_or(item, "recipient"), *text);
    return user_message(json::array({input_text_part(std::move(wrapped))}));
  }

  static bool is_tool_output(const json& item) {
    return type_is(item, "function_call_output") || type_is(item, "custom_tool_call_output");
  }

  void move_tool_images(json& input) {
    json out = json::array();
    std::vector<json> pending;
    for (json& item : input) {
      if (!is_tool_output(item)) {
        for (json& message : pending) out.push_back(std::move(message));
        pending.clear();
        out.push_back(std::move(item));
        continue;
      }
      json* output = item.contains("output") ? &item["output"] : nullptr;
      const bool has_image = output && output->is_array() &&
                             std::any_of(output->begin(), output->end(),
                                         [](const json& part) { return type_is(part, "input_image"); });
      if (!has_image) {
        out.push_back(std::move(item));
        continue;
      }
      std::vector<json> images;
      std::vector<std::string> lines;
      for (json& part : *output) {
        if (type_is(part, "input_image")) {
          images.push_back(std::move(part));
        } else if (const std::string* text = string_field(part, "text")) {
          lines.push_back(*text);
        }
      }
      lines.push_back(fmt::format("[{} image(s) returned; they follow after the tool results]", images.size()));
      *output = join(lines, "\n");
      const std::string* call_id = string_field(item, "call_id");
      json content = json::array();
      content.push_back(input_text_part(call_id ? fmt::format("Image(s) returned by tool call {}:", *call_id)
                                                : std::string("Image(s) returned by the tool call above:")));
      for (json& image : images) content.push_back(std::move(image));
      pending.push_back(user_message(std::move(content)));
      out.push_back(std::move(item));
      ++stats.tool_outputs_with_images;
    }
    for (json& message : pending) out.push_back(std::move(message));
    input = std::move(out);
  }

  void freeform_history(json& input) {
    for (json& item : input) {
      if (type_is(item, "custom_tool_call_output")) {
        item["type"] = "function_call_output";
        item.erase("name");
        ++stats.freeform_history_items;
      } else if (type_is(item, "custom_tool_call")) {
        std::string text;
        if (auto found = item.find("input"); found != item.end()) {
          text = found->is_string() ? found->get<std::string>()
                                    : found->dump(-1, ' ', false, json::error_handler_t::replace);
          item.erase(found);
        }
        item["type"] = "function_call";
        item["arguments"] = json{{"input", std::move(text)}}.dump(-1, ' ', false, json::error_handler_t::replace);
        ++stats.freeform_history_items;
      }
    }
  }

  void rename_history_calls(json& input) {
    for (json& item : input) {
      if (!type_is(item, "function_call")) continue;
      auto found = item.find("namespace");
      if (found == item.end()) continue;
      const std::string namespace_name = found->is_string() ? found->get<std::string>() : std::string();
      item.erase(found);
      if (namespace_name.empty() || namespace_name == "functions") continue;
      item["name"] = flat_tool_name(state, namespace_name, text_or(item, "name"));
      ++stats.history_calls_renamed;
    }
  }

  void synthesize_call_ids(json& input) {
    std::deque<std::string> waiting;
    unsigned n = 1;
    auto next_id = [&n] { return fmt::format("call_tavrin_{}", n++); };
    for (json& item : input) {
      const std::string* call_id = string_field(item, "call_id");
      const bool has_id = call_id && !call_id->empty();
      if (type_is(item, "function_call")) {
        if (!has_id) {
          item["call_id"] = next_id();
          ++stats.call_ids_synthesized;
        }
        waiting.push_back(item["call_id"].get<std::string>());
      } else if (type_is(item, "function_call_output")) {
        if (has_id) {
          const std::string id = *call_id;
          std::erase(waiting, id);
        } else {
          if (waiting.empty()) {
            item["call_id"] = next_id();
          } else {
            item["call_id"] = waiting.front();
            waiting.pop_front();
          }
          ++stats.call_ids_synthesized;
        }
      }
    }
  }

  static std::string reasoning_summary_text(const json& item) {
    std::vector<std::string> texts;
    if (item.contains("summary") && item["summary"].is_array()) {
      for (const json& part : item["summary"]) {
        if (const std::string* text = string_field(part, "text")) texts.push_back(*text);
      }
    }
    return join(texts, "\n\n");
  }

  void repair_reasoning(json& input) {
    json out = json::array();
    for (json& item : input) {
      const bool needs_repair = type_is(item, "reasoning") &&
                                !(item.contains("content") && item["content"].is_array() && !item["content"].empty());
      if (!needs_repair) {
        out.push_back(std::move(item));
        continue;
      }
      std::string text = reasoning_summary_text(item);
      if (text.empty()) {
        ++stats.reasoning_dropped;
        continue;
      }
      item["content"] = json::array({json{{"type", "reasoning_text"}, {"text", std::move(text)}}});
      out.push_back(std::move(item));
      ++stats.reasoning_repaired;
    }
    input = std::move(out);
  }

  void alias_history_arguments(json& input) {
    for (json& item : input) {
      const std::string* name = string_field(item, "name");
      if (!type_is(item, "function_call") || !name) continue;
      auto found = state.maps.param_aliases.find(*name);
      if (found == state.maps.param_aliases.end() || !item.contains("arguments")) continue;
      std::vector<std::pair<std::string, std::string>> forward;
      for (const ParamAlias& alias : found->second) forward.emplace_back(alias.param_name, alias.alias);
      rename_argument_keys(item["arguments"], forward);
    }
  }

  static bool is_developer_message(const json& item) {
    if (!item.is_object()) return false;
    // A type that is no text counts as none, like any member of the wrong kind.
    if (string_field(item, "type") && !type_is(item, "message")) return false;
    const std::string* role = string_field(item, "role");
    return role && (*role == "system" || *role == "developer");
  }

  static std::string developer_text(const json& item) {
    if (const std::string* text = string_field(item, "content")) return *text;
    std::vector<std::string> texts;
    if (item.contains("content") && item["content"].is_array()) {
      for (const json& part : item["content"]) {
        if (const std::string* text = string_field(part, "text")) texts.push_back(*text);
      }
    }
    return join(texts, "\n\n");
  }

  void fold_developer_messages(json& input) {
    bool leading = true;
    std::vector<std::string> notes;
    json out = json::array();
    for (json& item : input) {
      if (!is_developer_message(item)) {
        leading = false;
        out.push_back(std::move(item));
        continue;
      }
      std::string text = developer_text(item);
      if (leading) {
        if (!text.empty()) notes.push_back(std::move(text));
        ++stats.developer_folded;
        continue;
      }
      item["role"] = "user";
      item["content"] =
          json::array({input_text_part(fmt::format("{}\n{}\n</developer_note>", "<developer_note>", text))});
      out.push_back(std::move(item));
      ++stats.developer_demoted;
    }
    input = std::move(out);
    if (notes.empty()) return;
    std::vector<std::string> parts;
    if (const std::string* existing = string_field(body_, "instructions"); existing && !existing->empty()) {
      parts.push_back(*existing);
    }
    for (std::string& note : notes) parts.push_back(std::move(note));
    body_["instructions"] = join(parts, "\n\n");
  }

  json& body_;
  const CompatRules& rules_;
};

}  // namespace

std::string flat_tool_name(LlamaCompatState& state, std::string_view namespace_name, std::string_view name) {
  const std::pair<std::string, std::string> key{std::string(namespace_name), std::string(name)};
  if (auto cached = state.pair_cache.find(key); cached != state.pair_cache.end()) return cached->second;
  const bool plain = namespace_name.empty() || namespace_name == "functions";
  std::string candidate;
  if (plain) {
    candidate = std::string(name);
  } else if (namespace_name.ends_with('_') || namespace_name.ends_with('-') || namespace_name.ends_with('.')) {
    candidate = key.first + key.second;
  } else {
    candidate = key.first + "__" + key.second;
  }
  const std::string base = candidate;
  unsigned n = 2;
  while (state.maps.flattened.contains(candidate) || (!plain && state.reserved_names.contains(candidate))) {
    candidate = fmt::format("{}_{}", base, n++);
  }
  state.maps.flattened[candidate] = FlattenedTool{key.first, key.second};
  state.pair_cache[key] = candidate;
  return candidate;
}

std::pair<LlamaCompatState, LlamaRequestStats> adapt_llama_request(json& body, const CompatRules& rules) {
  RequestRewrite rewrite(body, rules);
  rewrite.run();
  return {std::move(rewrite.state), std::move(rewrite.stats)};
}

std::optional<std::string> compat_request_summary(const LlamaRequestStats& stats) {
  const std::tuple<unsigned, std::uint64_t, std::string_view> counters[] = {
      {1, stats.namespaces_flattened, "namespaces flattened"},
      {1, stats.tools_flattened, "tools flattened"},
      {1, stats.history_calls_renamed, "history calls renamed"},
      {2, stats.freeform_tools, "freeform tools"},
      {2, stats.freeform_history_items, "freeform history items"},
      {3, stats.history_items_dropped, "history items dropped"},
      {3, stats.agent_messages_converted, "agent messages converted"},
      {4, stats.call_ids_synthesized, "call ids synthesized"},
      {5, stats.tool_outputs_with_images, "tool outputs with images"},
      {6, stats.reasoning_repaired, "reasoning repaired"},
      {6, stats.reasoning_dropped, "reasoning dropped"},
      {11, stats.params_aliased, "params aliased"},
      {14, stats.developer_folded, "developer folded"},
      {14, stats.developer_demoted, "developer demoted"},
  };
  std::vector<std::string> entries;
  for (const auto& [rule, count, label] : counters) {
    if (count != 0) entries.push_back(summary_entry(rule, count, label));
  }
  if (!stats.unsupported_tools.empty()) entries.push_back("unsupported tools: " + join(stats.unsupported_tools, ", "));
  if (entries.empty()) return std::nullopt;
  return join(entries, ", ");
}

}  // namespace tavrin::models::routing::llama_compat
