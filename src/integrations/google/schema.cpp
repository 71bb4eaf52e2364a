#include "integrations/google/schema.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/google/request.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

json schema_text_list(const std::vector<std::string>& values) {
  json out = json::array();
  for (const std::string& value : values) out.push_back(value);
  return out;
}

// "#/$defs/" and the name as a JSON Pointer token.
json schema_reference_object(std::string_view name) {
  std::string token;
  for (char c : name) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return json{{"$ref", "#/$defs/" + token}};
}

class SchemaCollector {
 public:
  explicit SchemaCollector(const RestDescription& document) : document_(document) {}

  // The reference for a schema the document has, queued to render once; none for any other name.
  std::optional<json> schema_reference(const std::string& name) {
    if (!document_.schemas.contains(name)) return std::nullopt;
    if (seen_.insert(name).second) pending_.push_back(name);
    return schema_reference_object(name);
  }

  json render_property_schema(const JsonSchemaProperty& property) {
    std::optional<json> out;
    if (property.ref) out = schema_reference(*property.ref);
    if (!out) out = json{{"type", property.type.value_or("object")}};
    if (property.description) (*out)["description"] = *property.description;
    if (!property.enum_values.empty()) (*out)["enum"] = schema_text_list(property.enum_values);
    if (property.items) (*out)["items"] = render_items_schema(*property.items);
    return std::move(*out);
  }

  json render_items_schema(const JsonSchemaItems& items) {
    if (items.ref) {
      if (auto reference = schema_reference(*items.ref)) return std::move(*reference);
    }
    json out{{"type", items.type.value_or("object")}};
    if (!items.properties.empty()) out["properties"] = render_properties(items.properties);
    if (!items.required.empty()) out["required"] = schema_text_list(items.required);
    if (items.items) out["items"] = render_items_schema(*items.items);
    return out;
  }

  // Renders every queued schema, and those its rendering queues, into one object keyed by plain name.
  json render_pending() {
    json defs = json::object();
    while (!pending_.empty()) {
      const std::string name = std::move(pending_.back());
      pending_.pop_back();
      const JsonSchema& schema = document_.schemas.at(name);
      json rendered{{"type", schema.type.value_or("object")}};
      if (schema.description) rendered["description"] = *schema.description;
      if (!schema.properties.empty()) rendered["properties"] = render_properties(schema.properties);
      if (!schema.required.empty()) rendered["required"] = schema_text_list(schema.required);
      if (schema.items) rendered["items"] = render_items_schema(*schema.items);
      defs[name] = std::move(rendered);
    }
    return defs;
  }

 private:
  json render_properties(const std::map<std::string, JsonSchemaProperty>& properties) {
    json out = json::object();
    for (const auto& [name, property] : properties) out[name] = render_property_schema(property);
    return out;
  }

  const RestDescription& document_;
  std::set<std::string> seen_;
  std::vector<std::string> pending_;
};

json render_parameter(const MethodParameter& parameter) {
  json out{{"type", parameter.type.value_or("string")},
           {"required", parameter.required},
           {"location", parameter.location ? json(*parameter.location) : json(nullptr)}};
  if (parameter.description) out["description"] = *parameter.description;
  if (!parameter.enum_values.empty()) out["enum"] = schema_text_list(parameter.enum_values);
  return out;
}

json schema_optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json google_method_schema(const RestDescription& document, const RestMethod& method) {
  SchemaCollector collector(document);
  json out{{"id", schema_optional_text(method.id)},
           {"description", schema_optional_text(method.description)},
           {"httpMethod", method.http_method},
           {"path", method.path},
           {"flatPath", schema_optional_text(method.flat_path)},
           {"supportsMediaUpload", method.supports_media_upload},
           {"supportsMediaDownload", method.supports_media_download},
           {"scopes", schema_text_list(method.scopes)}};
  // The method's definition of a name replaces the document's.
  std::map<std::string, const MethodParameter*> parameters;
  for (const auto& [name, parameter] : document.parameters)
    if (!reserved_google_parameter(name)) parameters[name] = &parameter;
  for (const auto& [name, parameter] : method.parameters)
    if (!reserved_google_parameter(name)) parameters[name] = &parameter;
  json rendered = json::object();
  for (const auto& [name, parameter] : parameters) rendered[name] = render_parameter(*parameter);
  out["parameters"] = std::move(rendered);
  auto body_reference = [&](const std::optional<std::string>& ref) -> json {
    if (!ref) return nullptr;
    auto reference = collector.schema_reference(*ref);
    return reference ? std::move(*reference) : json(nullptr);
  };
  out["request"] = body_reference(method.request_ref);
  out["response"] = body_reference(method.response_ref);
  json defs = collector.render_pending();
  if (!defs.empty()) out["$defs"] = std::move(defs);
  return out;
}

}  // namespace tavrin::integrations::google
