#include "cua/sanitize.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/workflows.hpp"
#include "database/record_fields.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 14> kSensitiveWords = {
    "password", "passwd", "passcode", "secret", "token", "api key", "api-key", "apikey", "credential", "cvv",
    "ssn", "security code", "one-time", "one time"};
constexpr std::array<std::string_view, 3> kSensitiveTokens = {"pin", "otp", "cvc"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

const json* object_member(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}
std::optional<std::string> text_member(const json& value, std::string_view key) {
  const json* found = json_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}
std::optional<std::string> selector_text(const json& step, std::string_view key) {
  const json* selector = object_member(step, "selector");
  return selector != nullptr ? text_member(*selector, key) : std::nullopt;
}

bool looks_like_file_path(std::string_view text) {
  if (text.starts_with("/")) return true;
  if (text.size() >= 2 && (text.starts_with("~/") || text.starts_with("\\\\"))) return true;
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

std::size_t unicode_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The variable key of a label: ASCII letters lower-cased and digits kept, every other run one "_" (none
// at the start), trailing "_" dropped.
std::string key_of_label(std::string_view label) {
  std::string key;
  bool gap = false;
  for (char c : label) {
    if (!is_ascii_alnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !key.empty()) key.push_back('_');
    gap = false;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

StepKind kind_of(const json& step) {
  const json* kind = json_member(step, "kind");
  if (kind == nullptr) return StepKind::deterministic;
  auto read = step_kind_from_json(to_ordered_json(*kind));
  return read ? *read : StepKind::deterministic;
}

// Members whose texts are the program's own words or names, never a typed value's place.
bool structural_member(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"actionType", "app", "kind", "promotedFrom", "keyName", "role",
                                               "name", "forkedFrom", "recordedAt", "id", "requiredVariables",
                                               "fieldRoles", "separator", "submit"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

void replace_in_texts(json& value, const std::vector<std::pair<std::string, std::string>>& literals,
                      const std::map<std::string, std::string>& whole_values) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!structural_member(it.key())) replace_in_texts(it.value(), literals, whole_values);
    }
  } else if (value.is_array()) {
    for (json& element : value) replace_in_texts(element, literals, whole_values);
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (auto whole = whole_values.find(std::string(trim_unicode_space(text))); whole != whole_values.end()) {
      value = whole->second;
      return;
    }
    value = redact_literals(std::move(text), literals);
  }
}

// A value of four characters or more is replaced wherever it occurs; a shorter one only where it is the
// whole text (trimmed), and only in its own step.
bool searched_everywhere(std::string_view typed) { return unicode_length(trim_unicode_space(typed)) >= 4; }

bool carries_value(const std::string& text, const std::string& typed) {
  const std::string_view trimmed = trim_unicode_space(typed);
  if (searched_everywhere(typed)) return text.find(trimmed) != std::string::npos;
  return !trimmed.empty() && trim_unicode_space(text) == trimmed;
}

// A short value inside its own step's texts, where it stands as a word of its own ("Type "123" into CVV"):
// inside a longer word it would be a false match and mangle the text.
std::string replace_standalone(std::string text, std::string_view value, std::string_view replacement) {
  if (value.empty()) return text;
  std::size_t from = 0;
  while ((from = text.find(value, from)) != std::string::npos) {
    const std::size_t end = from + value.size();
    const bool bounded = (from == 0 || !is_ascii_alnum(text[from - 1])) && (end == text.size() || !is_ascii_alnum(text[end]));
    if (!bounded) {
      ++from;
      continue;
    }
    text.replace(from, value.size(), replacement);
    from += replacement.size();
  }
  return text;
}

// The texts of a step that describe it in words; its locator members (addresses, page selectors) are not.
void replace_short_value_in_step(json& step, std::string_view value, std::string_view replacement,
                                 std::vector<std::pair<std::string, std::string>>& rewritten) {
  auto rewrite = [&](json& text) {
    if (!text.is_string()) return;
    const std::string before = text.get<std::string>();
    // A text that is the value alone goes whole, with its blanks, in the pass over every member.
    if (trim_unicode_space(before) == value) return;
    const std::string after = replace_standalone(before, value, replacement);
    if (after == before) return;
    text = after;
    const std::string old_trimmed(trim_unicode_space(before));
    // A text this short could be a false match elsewhere.
    if (unicode_length(old_trimmed) >= 4) rewritten.emplace_back(old_trimmed, std::string(trim_unicode_space(after)));
  };
  auto member = [](json& holder, std::string_view key) -> json* {
    if (!holder.is_object()) return nullptr;
    auto it = holder.find(key);
    return it != holder.end() ? &*it : nullptr;
  };
  for (std::string_view key : {"hint", "template", "rationale"}) {
    if (json* text = member(step, key)) rewrite(*text);
  }
  if (json* guard = member(step, "guard")) {
    for (std::string_view key : {"expectedEffect", "precondition", "locator"}) {
      if (json* text = member(*guard, key)) rewrite(*text);
    }
  }
  if (json* selector = member(step, "selector")) {
    for (std::string_view key : {"label", "labeledBy", "placeholder"}) {
      if (json* text = member(*selector, key)) rewrite(*text);
    }
    if (json* dom = member(*selector, "dom")) {
      if (json* nearby = member(*dom, "nearbyText")) rewrite(*nearby);
      if (json* options = member(*dom, "optionSet"); options != nullptr && options->is_array()) {
        for (json& option : *options) rewrite(option);
      }
    }
  }
}

std::string cut_query(const std::string& url) {
  const std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// A page address without a user name or password before its host: a shared bundle never carries the
// sign-in a recorded address held, whichever step recorded it.
std::string without_user_info(std::string url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string::npos) return url;
  const std::size_t start = marker + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  url.erase(start, at + 1 - start);
  return url;
}

// What is left of an edited step's page address: scheme and host only; none without a host.
std::optional<std::string> scheme_and_host(const std::string& url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string::npos) return std::nullopt;
  const std::string after = url.substr(marker + 3);
  std::string host = after.substr(0, after.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (host.empty()) return std::nullopt;
  return url.substr(0, marker) + "://" + host;
}

void strip_edited_step(json& step, const std::unordered_set<std::string>& unedited_urls) {
  step.erase("guard");
  auto selector_it = step.find("selector");
  if (selector_it == step.end() || !selector_it->is_object()) return;
  json& selector = *selector_it;
  const json* dom = object_member(selector, "dom");
  const bool had_dom = dom != nullptr;
  for (auto it = selector.begin(); it != selector.end();) {
    it = it.key() == "url" ? std::next(it) : selector.erase(it);
  }
  if (auto url = selector.find("url"); url != selector.end() && url->is_string()) {
    const std::string text = url->get<std::string>();
    if (!unedited_urls.contains(text)) {
      if (auto reduced = scheme_and_host(text)) {
        *url = *reduced;
      } else {
        selector.erase("url");
      }
    }
  }
  if (had_dom) selector["dom"] = json{{"css", ""}};
  if (selector.empty()) step.erase("selector");
}

}  // namespace

std::string redact_literals(std::string text, const std::vector<std::pair<std::string, std::string>>& literals) {
  for (const auto& [literal, replacement] : literals) {
    if (literal.empty()) continue;
    std::size_t from = 0;
    while ((from = text.find(literal, from)) != std::string::npos) {
      text.replace(from, literal.size(), replacement);
      from += replacement.size();
    }
  }
  return text;
}

bool is_sensitive_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view word : kSensitiveWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  std::size_t at = 0;
  while (at < lower.size()) {
    if (!is_ascii_alnum(lower[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < lower.size() && is_ascii_alnum(lower[end])) ++end;
    const std::string_view token(lower.data() + at, end - at);
    if (std::find(kSensitiveTokens.begin(), kSensitiveTokens.end(), token) != kSensitiveTokens.end()) return true;
    at = end;
  }
  return false;
}

ValueClassification classify_typed_value(const json& step) {
  if (auto role = selector_text(step, "role")) {
    const std::string lower = ascii_lower(*role);
    if (lower.find("secure") != std::string::npos || lower.find("password") != std::string::npos) {
      return {true, true, "password field"};
    }
  }
  const std::optional<std::string> texts[] = {selector_text(step, "label"), selector_text(step, "labeledBy"),
                                              selector_text(step, "placeholder"), selector_text(step, "identifier"),
                                              text_member(step, "hint")};
  for (const auto& text : texts) {
    if (text && is_sensitive_text(*text)) return {false, true, "looks sensitive"};
  }
  if (auto typed = text_member(step, "typedText")) {
    const std::string_view trimmed = trim_unicode_space(*typed);
    if (!trimmed.empty() && looks_like_file_path(trimmed)) return {false, true, "file path"};
  }
  if (const json* slot = object_member(step, "slot")) {
    if (text_member(*slot, "kind") == "source") return {false, true, "source value"};
  }
  return {false, false, "literal"};
}

std::string suggest_value_label(const json& step, std::size_t index) {
  const json* slot = object_member(step, "slot");
  const std::optional<std::string> candidates[] = {slot != nullptr ? text_member(*slot, "role") : std::nullopt,
                                                   selector_text(step, "label"), selector_text(step, "labeledBy"),
                                                   selector_text(step, "placeholder")};
  // A label that shows the value itself (an older recording named an unnamed editor by its text) would
  // carry the value into the variable's name. A short value shows only as the whole label: "a" typed
  // into "Email" leaves the label its name.
  const std::optional<std::string> typed = text_member(step, "typedText");
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const std::string trimmed(trim_unicode_space(*candidate));
    if (trimmed.empty() || (typed && carries_value(trimmed, *typed))) continue;
    return trimmed;
  }
  return "value " + std::to_string(index + 1);
}

Result<Redaction> redaction_from_json(const nlohmann::ordered_json& value) {
  static constexpr RecordField<Redaction> kFields[] = {
      {"stepIndex", true, [](const RecordJson& v, Redaction& r) { return read_into(v, r.step_index); }},
      {"redact", true, [](const RecordJson& v, Redaction& r) { return read_into(v, r.redact); }},
      {"label", false, [](const RecordJson& v, Redaction& r) { return read_into(v, r.label); }},
  };
  return read_new_record(value, "struct Redaction", kFields);
}

nlohmann::ordered_json to_json(const ExportAnalysis& analysis) {
  constexpr auto kLiteralFields =
      TAVRIN_RECORD_FIELDS(step_index, text, default_redact, forced, reason, suggested_label);
  constexpr auto kAuthoredFields = TAVRIN_RECORD_FIELDS(step_index, instruction, sensitive);
  RecordJson literals = RecordJson::array();
  for (const ExportLiteral& literal : analysis.literals) literals.push_back(database::record_json(literal, kLiteralFields));
  RecordJson authored = RecordJson::array();
  for (const AuthoredInstruction& instruction : analysis.authored_instructions) {
    authored.push_back(database::record_json(instruction, kAuthoredFields));
  }
  RecordJson out = RecordJson::object();
  out["literals"] = std::move(literals);
  out["authoredInstructions"] = std::move(authored);
  out["autoStripped"] = analysis.auto_stripped;
  out["hasSidecar"] = analysis.has_sidecar;
  return out;
}

ExportAnalysis analyze_export_sidecar(const json& sidecar) {
  ExportAnalysis analysis;
  if (!sidecar.is_object()) return analysis;
  auto notice = [&analysis](std::string text) {
    if (std::find(analysis.auto_stripped.begin(), analysis.auto_stripped.end(), text) == analysis.auto_stripped.end()) {
      analysis.auto_stripped.push_back(std::move(text));
    }
  };
  if (sidecar.contains("sourceHashes")) notice("source file hashes (absolute local paths)");
  if (sidecar.contains("sourceStats")) notice("source file stats (absolute local paths)");
  if (sidecar.contains("teachingContext")) notice("private goal and additional teaching evidence");
  if (sidecar.contains("intent")) notice("workflow goal and notes when any recorded value is redacted");
  const json* steps = json_member(sidecar, "steps");
  const bool have_steps = steps != nullptr && steps->is_array();
  if (have_steps) {
    bool responses = false, queries = false, edited_targets = false;
    for (const json& step : *steps) {
      if (const json* guard = object_member(step, "guard")) {
        if (text_member(*guard, "expectedEffectDiff")) responses = true;
      }
      if (auto url = selector_text(step, "url"); url && !url->empty() && url->find_first_of("?#") != std::string::npos) {
        queries = true;
      }
      const json* edited = json_member(step, "instructionEdited");
      if (edited != nullptr && *edited == true &&
          (object_member(step, "selector") != nullptr || object_member(step, "guard") != nullptr)) {
        edited_targets = true;
      }
    }
    if (responses) notice("recorded page responses (what the screen showed after a step)");
    if (queries) notice("query strings on recorded page URLs");
    if (edited_targets) notice("recorded targets and screen context for edited instructions");
  }
  if (const json* groups = json_member(sidecar, "groups"); groups != nullptr && groups->is_array() && !groups->empty()) {
    notice("recorded table row values (the row and column shape is kept)");
  }
  if (have_steps) {
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const json& step = (*steps)[i];
      auto typed = text_member(step, "typedText");
      if (!typed || typed->empty()) continue;
      const ValueClassification verdict = classify_typed_value(step);
      analysis.literals.push_back(ExportLiteral{.step_index = i,
                                                .text = *typed,
                                                .default_redact = verdict.forced || verdict.default_redact,
                                                .forced = verdict.forced,
                                                .reason = verdict.reason,
                                                .suggested_label = suggest_value_label(step, i)});
    }
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const json& step = (*steps)[i];
      const json* edited = json_member(step, "instructionEdited");
      auto hint = text_member(step, "hint");
      if (edited == nullptr || *edited != true || !hint) continue;
      analysis.authored_instructions.push_back(
          AuthoredInstruction{.step_index = i, .instruction = *hint, .sensitive = is_sensitive_text(*hint)});
    }
  }
  analysis.has_sidecar = true;
  return analysis;
}

RedactedWorkflow redact_workflow_for_export(const json& sidecar, const std::vector<Redaction>& redactions) {
  RedactedWorkflow out{sidecar, {}};
  json& copy = out.sidecar;
  if (!copy.is_object()) return out;
  copy.erase("sourceHashes");
  copy.erase("sourceStats");
  copy.erase("teachingContext");

  if (auto groups = copy.find("groups"); groups != copy.end() && groups->is_array()) {
    for (json& group : *groups) {
      if (!group.is_object()) continue;
      auto rows = group.find("rows");
      if (rows == group.end() || !rows->is_array()) continue;
      for (json& row : *rows) {
        if (!row.is_array()) continue;
        for (json& cell : row) cell = "";
      }
    }
  }

  auto steps_it = copy.find("steps");
  json* steps = steps_it != copy.end() && steps_it->is_array() ? &*steps_it : nullptr;
  if (steps != nullptr) {
    for (json& step : *steps) {
      if (!step.is_object()) continue;
      if (auto guard = step.find("guard"); guard != step.end() && guard->is_object()) {
        guard->erase("expectedEffectDiff");
      }
      if (auto selector = step.find("selector"); selector != step.end() && selector->is_object()) {
        if (auto url = selector->find("url"); url != selector->end() && url->is_string()) {
          *url = without_user_info(cut_query(url->get<std::string>()));
        }
      }
    }
  }

  std::map<std::uint64_t, const Redaction*> choices;
  for (const Redaction& redaction : redactions) choices[redaction.step_index] = &redaction;

  std::set<std::string> taken;
  std::vector<std::pair<std::string, std::string>> literals;
  std::vector<std::pair<std::string, std::string>> own_step_texts;
  if (steps != nullptr) {
    for (std::size_t i = 0; i < steps->size(); ++i) {
      json& step = (*steps)[i];
      auto typed = text_member(step, "typedText");
      if (!typed || typed->empty()) continue;
      const ValueClassification verdict = classify_typed_value(step);
      auto choice = choices.find(i);
      const Redaction* chosen = choice != choices.end() ? choice->second : nullptr;
      const bool redact = verdict.forced || (chosen != nullptr ? chosen->redact : verdict.default_redact);
      if (!redact) continue;
      std::string label;
      if (chosen != nullptr && chosen->label && !trim_unicode_space(*chosen->label).empty()) {
        label = std::string(trim_unicode_space(*chosen->label));
      } else {
        label = suggest_value_label(step, i);
      }
      std::string key = key_of_label(label);
      if (key.empty()) key = "value_" + std::to_string(i + 1);
      if (taken.contains(key)) {
        for (int n = 2;; ++n) {
          std::string candidate = key + "_" + std::to_string(n);
          if (!taken.contains(candidate)) {
            key = std::move(candidate);
            break;
          }
        }
      }
      taken.insert(key);
      const StepKind before = kind_of(step);
      step["typedText"] = nullptr;
      step["kind"] = "agent";
      out.required_variables.push_back(RequiredVariable{
          .key = key,
          .label = label,
          .hint = verdict.forced ? std::optional<std::string>("Redacted secret — supply at replay") : std::nullopt,
          .step_index = i,
          .original_kind = before,
      });
      // A short value is not searched for in other steps ("1" would be replaced everywhere); in its own
      // step it is replaced where it is a whole text, and where it stands as a word in the step's texts.
      if (unicode_length(trim_unicode_space(*typed)) >= 4) {
        literals.emplace_back(*typed, "{" + key + "}");
        const std::string trimmed(trim_unicode_space(*typed));
        if (trimmed != *typed) literals.emplace_back(trimmed, "{" + key + "}");
      } else if (!trim_unicode_space(*typed).empty()) {
        const std::string trimmed(trim_unicode_space(*typed));
        replace_short_value_in_step(step, trimmed, "{" + key + "}", own_step_texts);
        replace_in_texts(step, {}, {{trimmed, "{" + key + "}"}});
      }
    }
  }

  if (!literals.empty()) {
    std::stable_sort(literals.begin(), literals.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // Every text the bundle carries: hints, templates, guards, selectors (an older recording kept an
    // unnamed editor's text as its label), loops; not the members that name things the program knows.
    replace_in_texts(copy, literals, {});
  }
  out.replaced = literals;
  // A workflow's own SKILL.md shows the step texts as they were: a short value goes with its whole text.
  std::stable_sort(own_step_texts.begin(), own_step_texts.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  out.replaced.insert(out.replaced.begin(), own_step_texts.begin(), own_step_texts.end());

  if (steps != nullptr) {
    std::unordered_set<std::string> unedited_urls;
    ocr::collect_unedited_step_urls(*steps, unedited_urls);
    for (json& step : *steps) {
      if (!step.is_object()) continue;
      const json* edited = json_member(step, "instructionEdited");
      if (edited != nullptr && *edited == true) strip_edited_step(step, unedited_urls);
    }
  }

  if (!out.required_variables.empty()) {
    json variables = json::array();
    for (const RequiredVariable& variable : out.required_variables) variables.push_back(to_plain_json(to_json(variable)));
    copy["requiredVariables"] = std::move(variables);
    copy.erase("intent");
  }
  return out;
}

Result<ExportAnalysis> analyze_workflow_export(std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return std::unexpected(as_storage_agent_error(folder.error()));
  auto text = read_workflow_file(*folder, ".tavrin/workflow.json");
  if (!text) return ExportAnalysis{};
  auto sidecar = parse_json(*text);
  if (!sidecar) return ExportAnalysis{};
  return analyze_export_sidecar(*sidecar);
}

}  // namespace tavrin::cua
