#include "cua/bundle/bundle_export.hpp"

#include <zip.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/workflow_model.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDescriptionChars = 1024;
constexpr zip_uint16_t kDosDate19800101 = 0x0021;
constexpr zip_uint32_t kRegularFileMode0644 = 0x81A40000;
constexpr std::string_view kDash = " \u2014 ";

bool export_blank(std::string_view text) { return trim_unicode_space(text).empty(); }
std::string export_trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::string cap_characters(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    std::size_t length = 1;
    (void)decode_utf8_at(text, pos, length);
    pos += std::max<std::size_t>(length, 1);
  }
  if (starts.size() <= kMaxDescriptionChars) return text;
  return text.substr(0, starts[kMaxDescriptionChars - 3]) + "...";
}

std::string quote_front_matter(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out + "\"";
}

std::string description(const ExportView& view, std::string_view title) {
  std::string source;
  if (view.intent && !export_blank(view.intent->goal)) {
    source = view.intent->goal;
  } else {
    std::vector<std::string> hints;
    for (const ExportStep& step : view.steps) {
      if (hints.size() == 3) break;
      if (std::string hint = export_trimmed(step.hint); !hint.empty()) hints.push_back(std::move(hint));
    }
    source = hints.empty() ? fmt::format("Recorded Tavrin workflow: {}.", title)
                           : fmt::format("Recorded Tavrin workflow \"{}\": {}.", title, fmt::join(hints, "; "));
  }
  return quote_front_matter(cap_characters(collapse_whitespace(source)));
}

std::vector<std::string> input_entries(const ExportView& view) {
  std::vector<std::string> entries;
  auto add = [&](std::string entry) {
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  };
  for (const ExportStep& step : view.steps) {
    if (step.slot) {
      const std::string role = step.slot->role.value_or("value");
      if (step.slot->kind == "computed") add(fmt::format("**{}**{}computed from other values", role, kDash));
      else if (step.slot->kind == "source" && step.slot->source)
        add(fmt::format("**{}**{}read from {}", role, kDash, *step.slot->source));
      else add(fmt::format("**{}**", role));
    } else if (step.kind == "dynamic" || step.kind == "parametric") {
      add(export_trimmed(step.hint));
    }
  }
  for (const ExportGroup& group : view.groups) {
    if (!group.source || export_blank(*group.source)) continue;
    const std::string role = export_trimmed(group.role);
    add(fmt::format("**{}**{}the {} rows, from {}", role, kDash, role, export_trimmed(*group.source)));
  }
  return entries;
}

std::string escape_literal(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

std::string row_form(const ExportGroup& group) {
  if (group.row_literals.size() == group.field_roles.size() + 1) {
    std::string form = escape_literal(group.row_literals[0]);
    for (std::size_t i = 0; i < group.field_roles.size(); ++i) {
      form += "{" + group.field_roles[i] + "}" + escape_literal(group.row_literals[i + 1]);
    }
    return export_trimmed(form);
  }
  std::vector<std::string> braced;
  for (const std::string& role : group.field_roles) braced.push_back("{" + role + "}");
  return fmt::format("{}", fmt::join(braced, " "));
}

std::string step_line(const ExportStep& step, std::size_t number) {
  std::string line = fmt::format("{}. {}", number, export_trimmed(step.hint));
  if (step.kind == "parametric") line += " _(uses a per-run value)_";
  else if (step.kind == "dynamic") line += " _(value computed at run time)_";
  else if (step.kind == "agent") line += " _(the runner decides/performs this)_";
  if (step.guard && step.guard->expected_effect && !export_blank(*step.guard->expected_effect)) {
    line += fmt::format("{}expect: {}", kDash, export_trimmed(*step.guard->expected_effect));
  }
  if (step.rationale && !export_blank(*step.rationale)) line += "\n   - why: " + export_trimmed(*step.rationale);
  return line + "\n";
}

Error zip_error_of(zip_t* archive, std::string_view what) {
  return storage_agent_error(fmt::format("{}: {}", what, zip_strerror(archive)));
}

Error export_io_error(const std::error_code& ec) { return storage_io_error(ec.message()); }

Status write_staged_file(const fs::path& path, std::string_view bytes) {
  if (auto written = atomic_write_file(path, bytes); !written) {
    return std::unexpected(storage_io_error(written.error().what()));
  }
  return {};
}

// Component-wise, bytewise: ".tavrin/x" sorts before "SKILL.md" because "." < "S".
bool bundle_order(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

Result<fs::path> zip_staging_folder(const fs::path& staging, const fs::path& destination) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(export_io_error(ec));
  }
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), staging));
  }
  if (ec) return std::unexpected(export_io_error(ec));
  std::sort(files.begin(), files.end(), bundle_order);

  // libzip calls a folder in the destination's place an unsupported operation: the system's word says
  // what is wrong with the path given.
  if (fs::is_directory(destination, ec)) {
    return std::unexpected(export_io_error(std::make_error_code(std::errc::is_a_directory)));
  }
  int zip_code = 0;
  zip_t* archive = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zip_code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_code);
    Error failure = zip_error_system_type(&error) == ZIP_ET_SYS
                        ? storage_io_error(std::error_code(zip_error_code_system(&error), std::generic_category()).message())
                        : storage_io_error(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  // zip_source_buffer borrows the bytes until zip_close, so every file stays loaded until then.
  std::vector<std::string> contents;
  contents.reserve(files.size());
  for (const fs::path& file : files) {
    auto bytes = read_file(staging / file);
    if (!bytes) {
      zip_discard(archive);
      return std::unexpected(storage_io_error(bytes.error().what()));
    }
    contents.push_back(std::move(*bytes));
    std::string name;
    for (const fs::path& part : file) name += (name.empty() ? "" : "/") + part.string();
    zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    const bool set = index >= 0 && zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 6) == 0 &&
                     zip_file_set_dostime(archive, index, 0, kDosDate19800101, 0) == 0 &&
                     zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_DOS, kRegularFileMode0644) == 0;
    if (!set) {
      if (source && index < 0) zip_source_free(source);
      Error failure = zip_error_of(archive, "zip entry");
      zip_discard(archive);
      return std::unexpected(failure);
    }
  }
  if (zip_close(archive) != 0) {
    Error failure = zip_error_of(archive, "finish bundle");
    zip_discard(archive);
    return std::unexpected(failure);
  }
  return destination;
}

std::optional<nlohmann::json> read_workflow_json(const fs::path& folder) {
  auto text = read_workflow_file(folder, ".tavrin/workflow.json");
  if (!text) return std::nullopt;
  nlohmann::json value = tavrin::parse_json_or_discarded(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

ExportView view_or_empty(const std::optional<nlohmann::json>& workflow) {
  if (!workflow) return {};
  auto view = export_view_from_json(*workflow);
  return view ? std::move(*view) : ExportView{};
}

Result<std::string> json_text(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(storage_json_error(e.what()));
  }
}

}  // namespace

std::string export_title(const ExportView& view, std::string_view folder_name) {
  if (view.display_title && !export_blank(*view.display_title)) return *view.display_title;
  if (!export_blank(view.name)) return view.name;
  return std::string(folder_name);
}

std::string render_skill_document(const ExportView& view, std::string_view folder_name) {
  const std::string title = export_title(view, folder_name);
  std::string doc = "---\n";
  doc += "name: " + workflow_slug(title, folder_name) + "\n";
  doc += "description: " + description(view, title) + "\n";
  doc += "license: LicenseRef-Tavrin-Shared\n";
  doc += "metadata:\n  tavrin:\n    kind: cua-workflow\n    schemaVersion: 1\n    runtime: tavrin-cua\n"
         "    sidecar: .tavrin/workflow.json\n";
  doc += "---\n\n";
  doc += "# " + title + "\n\n";
  doc += "> This workflow was recorded in Tavrin (Record and replay) and exported as a portable skill. Tavrin replays\n"
         "> it deterministically from `.tavrin/workflow.json`; a model-only runner should follow\n"
         "> the procedure below.\n\n";
  if (view.intent && !export_blank(view.intent->goal)) doc += "**Goal.** " + export_trimmed(view.intent->goal) + "\n\n";
  if (view.intent && std::any_of(view.intent->notes.begin(), view.intent->notes.end(),
                                 [](const std::string& note) { return !export_blank(note); })) {
    doc += "**Notes**\n\n";
    for (const std::string& note : view.intent->notes) {
      if (!export_blank(note)) doc += "- " + export_trimmed(note) + "\n";
    }
    doc += "\n";
  }
  if (std::vector<std::string> inputs = input_entries(view); !inputs.empty()) {
    doc += "## Inputs\n\nValues that vary per run (supply these when you run the workflow):\n\n";
    for (const std::string& entry : inputs) doc += "- " + entry + "\n";
    doc += "\n";
  }
  doc += "## Procedure\n\n";
  if (view.steps.empty()) {
    doc += "_(no recorded steps)_\n\n";
  } else {
    for (std::size_t i = 0; i < view.steps.size(); ++i) doc += step_line(view.steps[i], i + 1);
    doc += "\n";
  }
  for (const ExportGroup& group : view.groups) {
    doc += fmt::format("## Repeating rows{}{}\n\n", kDash, export_trimmed(group.role));
    if (group.source && !export_blank(*group.source)) doc += "Rows are derived from " + export_trimmed(*group.source) + ".\n\n";
    doc += "Each row has the form `" + row_form(group) + "`";
    if (!group.field_roles.empty()) doc += fmt::format(", where the columns are: {}", fmt::join(group.field_roles, ", "));
    doc += fmt::format(". {} row(s) were recorded (expand or contract to match your data).\n\n", group.row_count);
  }
  return doc;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Result<ScratchFolder> workflow_scratch_dir() {
  // No account is the library's refusal, as for the workflow's own folder.
  auto skills = skills_dir();
  if (!skills) return std::unexpected(as_storage_agent_error(skills.error()));
  const fs::path tmp = skills->parent_path() / "cache" / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(export_io_error(ec));
  for (int attempt = 0; attempt < 16; ++attempt) {
    TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_name_suffix());
    fs::path folder = tmp / (".tmp" + suffix);
    if (fs::create_directory(folder, ec)) return ScratchFolder(std::move(folder));
    if (ec) return std::unexpected(export_io_error(ec));
  }
  return std::unexpected(storage_io_error("no free scratch folder name"));
}

Result<fs::path> export_skill_bundle(std::string_view name, const fs::path& destination,
                                     const std::vector<Redaction>& redactions) {
  TAVRIN_ASSIGN_OR_RETURN(ScratchFolder scratch, workflow_scratch_dir());
  auto folder = workflow_dir(name);
  if (!folder) return std::unexpected(as_storage_agent_error(folder.error()));

  std::optional<nlohmann::json> workflow = read_workflow_json(*folder);
  std::vector<RequiredVariable> variables;
  std::vector<std::pair<std::string, std::string>> redacted_values;
  if (workflow) {
    RedactedWorkflow redacted = redact_workflow_for_export(*workflow, redactions);
    workflow = std::move(redacted.sidecar);
    variables = std::move(redacted.required_variables);
    redacted_values = std::move(redacted.replaced);
  }
  const ExportView view = view_or_empty(workflow);
  const std::string slug = workflow_slug(export_title(view, name), name);
  const fs::path staging = scratch.path() / slug;
  std::error_code ec;
  fs::create_directories(staging / ".tavrin", ec);
  if (ec) return std::unexpected(export_io_error(ec));

  auto own_skill = read_workflow_file(*folder, "SKILL.md");
  const bool keep_own = own_skill && is_valid_utf8(*own_skill) && !export_blank(*own_skill);
  // The workflow's own SKILL.md was written from the unredacted steps.
  const std::string skill = keep_own ? redact_literals(*own_skill, redacted_values) : render_skill_document(view, name);
  TAVRIN_RETURN_IF_ERROR(write_staged_file(staging / "SKILL.md", skill));
  if (workflow) {
    TAVRIN_ASSIGN_OR_RETURN(std::string sidecar, json_text(*workflow));
    TAVRIN_RETURN_IF_ERROR(write_staged_file(staging / ".tavrin" / "workflow.json", sidecar));
  }
  nlohmann::json required = nlohmann::json::array();
  for (const RequiredVariable& variable : variables) required.push_back(nlohmann::json::parse(to_json(variable).dump()));
  const nlohmann::json manifest = {{"kind", "cua-workflow"},     {"name", std::string(name)},
                                   {"platform", "linux"},        {"requiredVariables", required},
                                   {"runtime", "tavrin-cua"},    {"sanitized", true},
                                   {"schemaVersion", 1},         {"slug", slug}};
  TAVRIN_ASSIGN_OR_RETURN(std::string manifest_text, json_text(manifest));
  TAVRIN_RETURN_IF_ERROR(write_staged_file(staging / ".tavrin" / "manifest.json", manifest_text));
  return zip_staging_folder(staging, destination);
}

Result<std::string> suggested_bundle_name(std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return std::unexpected(as_storage_agent_error(folder.error()));
  std::optional<nlohmann::json> workflow = read_workflow_json(*folder);
  // JSON that is no workflow is as good as none: its title names nothing.
  if (workflow && !replay_workflow_from_json(nlohmann::ordered_json(*workflow))) workflow.reset();
  if (workflow) {
    // The name is proposed before the user chooses what to redact: no recorded value may reach it, so the
    // title is taken as it reads with every value redacted.
    std::vector<Redaction> every_value;
    if (const auto steps = workflow->find("steps"); steps != workflow->end() && steps->is_array()) {
      for (std::size_t i = 0; i < steps->size(); ++i) every_value.push_back(Redaction{.step_index = i, .redact = true});
    }
    workflow = redact_workflow_for_export(*workflow, every_value).sidecar;
  }
  const ExportView view = view_or_empty(workflow);
  return workflow_slug(export_title(view, name), name) + ".tavrinworkflow";
}

}  // namespace tavrin::cua
