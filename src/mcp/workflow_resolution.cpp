#include "mcp/workflow_resolution.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/optional_text.hpp"
#include "core/text.hpp"

namespace tavrin::mcp {
namespace {

namespace fs = std::filesystem;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The next character of `text` from `pos`, advancing `pos`; a byte that starts no well-formed sequence
// comes back as itself (above 0x7f, so it is dropped by the slug like any other non-ASCII character).
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return lead;
  }
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xc0) != 0x80) {
      ++pos;
      return lead;
    }
    c = (c << 6) | (next & 0x3f);
  }
  pos += length;
  return c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string join_entries(const std::vector<const SavedWorkflowEntry*>& entries, bool title_always) {
  std::string out;
  for (const SavedWorkflowEntry* entry : entries) {
    if (!out.empty()) out += ", ";
    out += entry->stem;
    if (title_always || entry->title != entry->stem) out += " (" + entry->title + ")";
  }
  return out;
}

constexpr std::string_view kOutcomeShape = "struct WorkflowReplayOutcome";

Result<std::string> outcome_enum(const nlohmann::ordered_json& value, const char* key,
                                 std::initializer_list<std::string_view> names) {
  if (!value.is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
  const std::string word = value.get<std::string>();
  std::string listed;
  for (std::string_view name : names) {
    if (name == word) return word;
    if (!listed.empty()) listed += ", ";
    listed += "`" + std::string(name) + "`";
  }
  return fail("unknown variant `" + word + "`, expected one of " + listed);
}

Result<std::optional<std::uint64_t>> outcome_count(const nlohmann::ordered_json& value, const char* key) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (!value.is_number_unsigned()) return fail(std::string("`") + key + "` must be a non-negative integer");
  return std::optional<std::uint64_t>(value.get<std::uint64_t>());
}

constexpr const char* kOutcomeKeys[] = {"summary", "status", "runMode", "stepCount", "completedStepCount",
                                       "skippedStepCount"};

// Reads the value of field `k` (declaration order) into `outcome`.
Result<void> read_outcome_field(WorkflowReplayOutcome& outcome, std::size_t k, const nlohmann::ordered_json& value) {
  const char* key = kOutcomeKeys[k];
  if (k == 0) {
    if (!value.is_string()) return fail("invalid type for `summary`, expected a string");
    outcome.summary = value.get<std::string>();
  } else if (k == 1) {
    TAVRIN_ASSIGN_OR_RETURN(outcome.status, outcome_enum(value, key, {"success", "partial", "cancelled", "unknown"}));
  } else if (k == 2) {
    TAVRIN_ASSIGN_OR_RETURN(outcome.run_mode, outcome_enum(value, key, {"exact", "adjusted", "batch"}));
  } else {
    std::optional<std::uint64_t>* counts[] = {&outcome.step_count, &outcome.completed_step_count,
                                              &outcome.skipped_step_count};
    TAVRIN_ASSIGN_OR_RETURN(*counts[k - 3], outcome_count(value, key));
  }
  return {};
}

}  // namespace

nlohmann::json saved_workflow_json(const SavedWorkflowEntry& entry) {
  return nlohmann::json{{"stem", entry.stem}, {"title", entry.title}};
}

Result<WorkflowReplayOutcome> read_outcome_json(std::string_view text) {
  // The strict reader refuses a key given twice, naming it; the ordered form keeps the text's key order,
  // so the first bad value of the text is the one reported.
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::ordered_json value, parse_ordered_json_strict(text));
  WorkflowReplayOutcome outcome;
  if (value.is_object()) {
    bool seen[6] = {};
    for (const auto& [key, member] : value.items()) {
      const auto* known = std::find(std::begin(kOutcomeKeys), std::end(kOutcomeKeys), key);
      if (known == std::end(kOutcomeKeys)) continue;
      const auto k = static_cast<std::size_t>(known - std::begin(kOutcomeKeys));
      TAVRIN_RETURN_IF_ERROR(read_outcome_field(outcome, k, member));
      seen[k] = true;
    }
    // Only once every value has been read are the required fields looked for.
    for (std::size_t k = 0; k < 3; ++k) {
      if (!seen[k]) return fail(std::string("missing field `") + kOutcomeKeys[k] + "`");
    }
    return outcome;
  }
  if (value.is_array()) {
    // The values are read in turn, so a bad one before the array ends is the one reported.
    for (std::size_t k = 0; k < 6 && k < value.size(); ++k) TAVRIN_RETURN_IF_ERROR(read_outcome_field(outcome, k, value[k]));
    if (value.size() != 6) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(kOutcomeShape) +
                  " with 6 elements");
    }
    return outcome;
  }
  return fail("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(kOutcomeShape));
}

Result<std::vector<SavedWorkflowEntry>> list_saved_workflows(const fs::path& skills_folder, const ComputerUseHost& host) {
  Result<std::vector<std::string>> names = host.list_workflow_folders(skills_folder);
  if (!names) return fail(names.error().what());
  std::vector<SavedWorkflowEntry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    std::optional<std::string> title = host.saved_workflow_title(skills_folder, name);
    SavedWorkflowEntry entry{name, name};
    if (has_text(title)) entry.title = std::move(*title);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string workflow_name_slug(std::string_view text) {
  std::string raw;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    if (c >= 'A' && c <= 'Z') {
      raw += static_cast<char>(c + 32);
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      raw += static_cast<char>(c);
    } else if (is_unicode_space(c) || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_') {
      raw += '-';
    }
  }
  std::string slug;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '-') continue;
    if (!slug.empty() && raw[i - 1] == '-') slug += '-';
    slug += raw[i];
  }
  return slug;
}

Result<std::string> resolve_replay_workflow(const fs::path& skills_folder, std::string_view name,
                                            const ComputerUseHost& host) {
  return resolve_replay_workflow_in(list_saved_workflows(skills_folder, host), name);
}

Result<std::string> resolve_replay_workflow_in(const Result<std::vector<SavedWorkflowEntry>>& listing,
                                               std::string_view requested) {
  if (!listing) return fail(listing.error().what());
  const std::string name(trim_unicode_space(requested));
  if (name.empty()) return fail("missing workflow name");
  const std::vector<SavedWorkflowEntry>& entries = *listing;
  for (const SavedWorkflowEntry& entry : entries) {
    if (entry.stem == name) return entry.stem;
  }
  for (const SavedWorkflowEntry& entry : entries) {
    if (equals_ignoring_ascii_case(entry.stem, name) || equals_ignoring_ascii_case(entry.title, name)) {
      return entry.stem;
    }
  }
  const std::string slug = workflow_name_slug(name);
  std::vector<const SavedWorkflowEntry*> matches;
  for (const SavedWorkflowEntry& entry : entries) {
    if (workflow_name_slug(entry.stem) == slug || workflow_name_slug(entry.title) == slug) matches.push_back(&entry);
  }
  if (matches.size() == 1) return matches.front()->stem;
  if (matches.size() > 1) {
    return fail("Multiple saved workflows match " + name + ": " + join_entries(matches, true) +
                ". Call cua.list_workflows and pass the exact stem.");
  }
  if (entries.empty()) {
    return fail("No saved Show & Repeat workflows exist, so " + name +
                " cannot be replayed. Use cua.record while the user performs the workflow, then replay the saved "
                "workflow name.");
  }
  std::vector<const SavedWorkflowEntry*> all;
  for (const SavedWorkflowEntry& entry : entries) all.push_back(&entry);
  return fail("No saved Show & Repeat workflow matches " + name + ". Available workflows: " +
              join_entries(all, false) +
              ". Use cua.record to create a missing workflow; do not call cua.replay with a name that is not listed.");
}

Result<WorkflowReplayOutcome> parse_replay_outcome_markers(const std::vector<std::string>& lines,
                                                           std::string_view context) {
  if (std::optional<std::string> failure = last_line_with_prefix(lines, kFailedMarker)) return fail(*failure);
  if (std::optional<std::string> outcome = last_line_with_prefix(lines, kOutcomeMarker)) {
    Result<WorkflowReplayOutcome> parsed = read_outcome_json(*outcome);
    if (!parsed) return fail("Invalid workflow outcome: " + parsed.error().what());
    return parsed;
  }
  if (std::find(lines.begin(), lines.end(), kStoppedMarker) != lines.end()) {
    WorkflowReplayOutcome stopped;
    stopped.summary = "Stopped by user";
    stopped.status = "cancelled";
    stopped.run_mode = trim_unicode_space(context).empty() ? "exact" : "adjusted";
    return stopped;
  }
  return fail("Workflow subprocess ended without an execution outcome");
}

std::optional<std::string> last_line_with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(prefix)) return it->substr(prefix.size());
  }
  return std::nullopt;
}

void cua_log_line(std::string line) {
  print_stderr_line("[cua] " + line);
}

ComputerUseLogSink computer_use_log_sink() {
  return [](std::string message) { cua_log_line(std::move(message)); };
}

}  // namespace tavrin::mcp
