#include "cua/bundle/provenance.hpp"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/files.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {

namespace fs = std::filesystem;

std::string import_provenance_text(const ImportProvenance& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["source"] = record.source;
  json["importedAt"] = record.imported_at;
  json["acknowledged"] = record.acknowledged;
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ImportProvenance> parse_import_provenance(std::string_view text) {
  const nlohmann::json value = tavrin::parse_json_or_discarded(text);
  if (!value.is_object()) return std::nullopt;
  auto source = value.find("source");
  auto at = value.find("importedAt");
  auto acknowledged = value.find("acknowledged");
  if (source == value.end() || !source->is_string() || at == value.end() || !at->is_string()) return std::nullopt;
  if (acknowledged != value.end() && !acknowledged->is_boolean()) return std::nullopt;
  return ImportProvenance{source->get<std::string>(), at->get<std::string>(),
                          acknowledged != value.end() && acknowledged->get<bool>()};
}

Result<fs::path> import_provenance_path(std::string_view name) {
  auto folder = workflow_dir(name);
  if (!folder) return std::unexpected(as_storage_agent_error(folder.error()));
  return *folder / ".tavrin" / "imported.json";
}

Result<std::optional<ImportProvenance>> read_import_provenance(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, import_provenance_path(name));
  auto text = read_file(path);
  if (!text) return std::optional<ImportProvenance>{};
  return parse_import_provenance(*text);
}

Status write_import_provenance(std::string_view name, const ImportProvenance& record) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, import_provenance_path(name));
  // As every writer of the library: a workflow folder or its .tavrin that is a link would carry the
  // record to wherever the link leads, outside the library.
  const fs::path marks = path.parent_path();
  // The record belongs to a workflow that is there: written for one that is gone (deleted while it was
  // being acknowledged), it would leave a bare folder that blocks the name and carries an approval.
  std::error_code ec;
  if (fs::symlink_status(marks, ec).type() == fs::file_type::not_found) {
    return std::unexpected(storage_io_error(std::error_code(ENOENT, std::generic_category()).message()));
  }
  for (const fs::path& dir : {marks.parent_path().parent_path(), marks.parent_path(), marks}) {
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(storage_io_error(made.error().what()));
  }
  if (auto written = atomic_write_file(path, import_provenance_text(record)); !written) {
    return std::unexpected(storage_io_error(written.error().what()));
  }
  return {};
}

namespace {

// What a damaged record still tells: each of `source` and `importedAt` that is a text in a record that
// parses, the rest filled in.
ImportProvenance salvaged_import_provenance(std::string_view text, std::string_view name, const tavrin::Clock& clock) {
  ImportProvenance record{std::string(name), local_time_text(clock), false};
  const nlohmann::json value = tavrin::parse_json_or_discarded(text);
  if (!value.is_object()) return record;
  if (auto source = value.find("source"); source != value.end() && source->is_string()) {
    record.source = source->get<std::string>();
  }
  if (auto at = value.find("importedAt"); at != value.end() && at->is_string()) record.imported_at = at->get<std::string>();
  return record;
}

}  // namespace

Result<std::optional<ImportProvenance>> import_provenance_for_review(std::string_view name, const tavrin::Clock& clock) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, import_provenance_path(name));
  // The same test of presence as the replay's check: whatever it refuses shows here as awaiting review.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<ImportProvenance>{};
  const auto text = read_file(path);
  std::optional<ImportProvenance> record = text ? parse_import_provenance(*text) : std::nullopt;
  // An unreadable file salvages nothing.
  if (!record) record = salvaged_import_provenance(text ? std::string_view(*text) : std::string_view(), name, clock);
  return record;
}

Status acknowledge_workflow_import(std::string_view name, const tavrin::Clock& clock) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<ImportProvenance> record, import_provenance_for_review(name, clock));
  if (!record) return {};
  record->acknowledged = true;
  return write_import_provenance(name, *record);
}

namespace {

Error unacknowledged_import_error() {
  return Error(std::string("permission denied: ") + std::string(kUnacknowledgedImportText), "cua_permission");
}

}  // namespace

Status check_import_acknowledged(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, import_provenance_path(name));
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  auto text = read_file(path);
  std::optional<ImportProvenance> record = text ? parse_import_provenance(*text) : std::nullopt;
  if (record && record->acknowledged) return {};
  return fail(unacknowledged_import_error());
}

Result<std::optional<std::string>> import_record_for_copy(std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, import_provenance_path(name));
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<std::string>{};
  auto text = read_file(path);
  if (!text) return fail(unacknowledged_import_error());
  if (std::optional<ImportProvenance> record = parse_import_provenance(*text)) {
    return std::optional<std::string>(import_provenance_text(*record));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tavrin::cua
