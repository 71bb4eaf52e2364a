#include "mcp/google_discovery.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

Error discovery_type_error(const json& value, std::string_view expected, std::string_view member) {
  return Error(fmt::format("invalid type: {}, expected {}", json_value_description(value), expected))
      .add_context(std::string(member));
}

// Each reader leaves the target untouched for an absent member; a null is absent only for the optional
// texts and records, and a wrong kind everywhere else.
Status read_text(const json& object, std::string_view member, std::optional<std::string>& out) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(discovery_type_error(*it, "a string", member));
  out = it->get<std::string>();
  return {};
}

// A text whose absence means the empty text.
Status read_text(const json& object, std::string_view member, std::string& out) {
  auto it = object.find(member);
  if (it == object.end()) return {};
  if (!it->is_string()) return fail(discovery_type_error(*it, "a string", member));
  out = it->get<std::string>();
  return {};
}

Status read_required_text(const json& object, std::string_view member, std::string& out) {
  if (!object.contains(member)) return fail(fmt::format("missing field `{}`", member));
  return read_text(object, member, out);
}

Status read_flag(const json& object, std::string_view member, bool& out) {
  auto it = object.find(member);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return fail(discovery_type_error(*it, "a boolean", member));
  out = it->get<bool>();
  return {};
}

Status read_text_list(const json& object, std::string_view member, std::vector<std::string>& out) {
  auto it = object.find(member);
  if (it == object.end()) return {};
  if (!it->is_array()) return fail(discovery_type_error(*it, "a sequence", member));
  for (const json& item : *it) {
    if (!item.is_string()) return fail(discovery_type_error(item, "a string", member));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Status read_ref(const json& object, std::string_view member, std::optional<std::string>& out) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_object()) return fail(discovery_type_error(*it, "a map", member));
  return with_context(read_text(*it, "$ref", out), std::string(member));
}

// An optional record: null or missing gives none.
const json* member_object(const json& object, std::string_view member, Status& status) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    status = fail(discovery_type_error(*it, "a map", member));
    return nullptr;
  }
  return &*it;
}

// A map member: missing gives an empty map, null is a wrong kind.
const json* member_map(const json& object, std::string_view member, Status& status) {
  auto it = object.find(member);
  if (it == object.end()) return nullptr;
  if (!it->is_object()) {
    status = fail(discovery_type_error(*it, "a map", member));
    return nullptr;
  }
  return &*it;
}

// Reads every entry of a map member with `read_entry`, naming the member and the key in an error.
template <class T, class Reader>
Status read_map(const json& object, std::string_view member, std::map<std::string, T>& out, Reader read_entry) {
  Status status;
  const json* map = member_map(object, member, status);
  if (map == nullptr) return status;
  for (const auto& [key, value] : map->items()) {
    if (!value.is_object())
      return fail(discovery_type_error(value, "a map", key).add_context(std::string(member)));
    T entry;
    Status read = read_entry(value, entry);
    if (!read) return fail(std::move(read).error().add_context(key).add_context(std::string(member)));
    out.insert_or_assign(key, std::move(entry));
  }
  return {};
}

Status read_simple_upload(const json& upload, RestMethod& out) {
  Status status;
  const json* protocols = member_object(upload, "protocols", status);
  if (!protocols) return status;
  const json* simple = member_object(*protocols, "simple", status);
  if (!simple) return with_context(std::move(status), "protocols");
  RestMethod::SimpleUpload read;
  Status path = read_required_text(*simple, "path", read.path);
  if (!path) return with_context(with_context(std::move(path), "simple"), "protocols");
  if (auto multipart = simple->find("multipart"); multipart != simple->end() && !multipart->is_null()) {
    if (!multipart->is_boolean())
      return fail(discovery_type_error(*multipart, "a boolean", "multipart").add_context("simple").add_context("protocols"));
    read.multipart = multipart->get<bool>();
  }
  out.simple_upload = std::move(read);
  return {};
}

Status read_parameter(const json& object, MethodParameter& out) {
  TAVRIN_RETURN_IF_ERROR(read_text(object, "type", out.type));
  TAVRIN_RETURN_IF_ERROR(read_text_list(object, "enum", out.enum_values));
  TAVRIN_RETURN_IF_ERROR(read_flag(object, "required", out.required));
  TAVRIN_RETURN_IF_ERROR(read_flag(object, "repeated", out.repeated));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "location", out.location));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "description", out.description));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "format", out.format));
  return {};
}

Status read_method(const json& object, RestMethod& out) {
  TAVRIN_RETURN_IF_ERROR(read_text(object, "id", out.id));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "path", out.path));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "httpMethod", out.http_method));
  TAVRIN_RETURN_IF_ERROR(read_map(object, "parameters", out.parameters, read_parameter));
  TAVRIN_RETURN_IF_ERROR(read_text_list(object, "parameterOrder", out.parameter_order));
  TAVRIN_RETURN_IF_ERROR(read_ref(object, "request", out.request_ref));
  TAVRIN_RETURN_IF_ERROR(read_ref(object, "response", out.response_ref));
  TAVRIN_RETURN_IF_ERROR(read_text_list(object, "scopes", out.scopes));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "flatPath", out.flat_path));
  TAVRIN_RETURN_IF_ERROR(read_text(object, "description", out.description));
  TAVRIN_RETURN_IF_ERROR(read_flag(object, "supportsMediaDownload", out.supports_media_download));
  TAVRIN_RETURN_IF_ERROR(read_flag(object, "supportsMediaUpload", out.supports_media_upload));
  Status status;
  const json* upload = member_object(object, "mediaUpload", status);
  if (!upload) return status;
  out.media_upload = upload->dump();
  return with_context(read_simple_upload(*upload, out), "mediaUpload");
}

Status read_resource(const json& object, RestResource& out) {
  TAVRIN_RETURN_IF_ERROR(read_map(object, "methods", out.methods, read_method));
  return read_map(object, "resources", out.resources, read_resource);
}

}  // namespace

Result<RestDescription> rest_description_from_json(const json& document) {
  if (!document.is_object())
    return fail(fmt::format("invalid type: {}, expected struct RestDescription", json_value_description(document)));
  RestDescription out;
  TAVRIN_RETURN_IF_ERROR(read_required_text(document, "name", out.name));
  TAVRIN_RETURN_IF_ERROR(read_text(document, "title", out.title));
  TAVRIN_RETURN_IF_ERROR(read_required_text(document, "version", out.version));
  TAVRIN_RETURN_IF_ERROR(read_text(document, "rootUrl", out.root_url));
  TAVRIN_RETURN_IF_ERROR(read_text(document, "baseUrl", out.base_url));
  TAVRIN_RETURN_IF_ERROR(read_text(document, "servicePath", out.service_path));
  Status status;
  if (const json* schemas = member_map(document, "schemas", status)) {
    for (const auto& [name, schema] : schemas->items()) out.schemas.emplace(name, schema.dump());
  }
  TAVRIN_RETURN_IF_ERROR(status);
  TAVRIN_RETURN_IF_ERROR(read_map(document, "resources", out.resources, read_resource));
  TAVRIN_RETURN_IF_ERROR(read_map(document, "parameters", out.parameters, read_parameter));
  TAVRIN_RETURN_IF_ERROR(read_text(document, "description", out.description));
  return out;
}

Result<RestDescription> parse_rest_description(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json document, parse_json_strict(text), "read Discovery document");
  return with_context(rest_description_from_json(document), "read Discovery document");
}

}  // namespace tavrin::mcp
