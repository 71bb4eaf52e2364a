// A Google API Discovery document as the Google Workspace tools read it: the service's resources, their
// methods and nested resources, each method's parameters, and the named schemas. Unknown members are
// skipped, so newer documents still read; a known member of the wrong kind (null included, where absence
// means an empty value), a repeated known member or a missing `name` or `version` refuses the whole
// document.
//
//   TAVRIN_ASSIGN_OR_RETURN(RestDescription gmail, parse_rest_description(document_text));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::integrations::google {

struct MethodParameter {
  std::optional<std::string> type;
  std::vector<std::string> enum_values;  // "enum"
  bool required = false;
  bool repeated = false;
  std::optional<std::string> location;  // "path" or "query"
  std::optional<std::string> description;
  std::optional<std::string> format;
};

struct JsonSchemaItems;

// One member of a schema's `properties`. An inline object here keeps only its type: members survive in a
// named schema or under `items`.
struct JsonSchemaProperty {
  std::optional<std::string> type;
  std::optional<std::string> description;
  std::vector<std::string> enum_values;  // "enum"
  std::optional<std::string> format;
  std::shared_ptr<const JsonSchemaItems> items;
  std::optional<std::string> ref;  // "$ref", a name in the document's schemas, unchecked
};

// The schema under `items` or `additionalProperties`, nesting through its own `items`.
struct JsonSchemaItems {
  std::optional<std::string> type;
  std::optional<std::string> ref;  // "$ref"
  std::map<std::string, JsonSchemaProperty> properties;
  std::vector<std::string> required;
  std::shared_ptr<const JsonSchemaItems> items;
};

// A named schema, an entry of the document's `schemas`.
struct JsonSchema {
  std::optional<std::string> type;
  std::map<std::string, JsonSchemaProperty> properties;
  std::vector<std::string> required;
  std::shared_ptr<const JsonSchemaItems> items;
  std::optional<std::string> description;
  std::shared_ptr<const JsonSchemaItems> additional_properties;
};

struct RestMethod {
  std::optional<std::string> id;
  std::string path;
  std::string http_method;
  std::map<std::string, MethodParameter> parameters;
  std::vector<std::string> parameter_order;
  // The schema names the request body and the response refer to ("$ref").
  std::optional<std::string> request_ref;
  std::optional<std::string> response_ref;
  std::vector<std::string> scopes;
  std::optional<std::string> flat_path;
  std::optional<std::string> description;
  bool supports_media_download = false;
  bool supports_media_upload = false;
  // mediaUpload.protocols.simple: its upload path template and whether it takes multipart bodies
  // (absent, true and false differ).
  struct SimpleUpload {
    std::string path;
    std::optional<bool> multipart;
  };
  std::optional<SimpleUpload> simple_upload;
};

struct RestResource {
  std::map<std::string, RestMethod> methods;
  std::map<std::string, RestResource> resources;
};

struct RestDescription {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::string root_url;
  std::optional<std::string> base_url;
  std::string service_path;
  std::map<std::string, JsonSchema> schemas;
  std::map<std::string, RestResource> resources;
  std::map<std::string, MethodParameter> parameters;
  std::optional<std::string> description;
};

// Reads the document text in one pass, building only the model's records: unknown keys are skipped with
// their values, a known key given twice, a value of the wrong kind, a missing `name`, `version` or upload
// `path`, nesting past 127 levels or trailing text refuse the whole document, the error ending with
// " at line <l> column <c>".
[[nodiscard]] Result<RestDescription> parse_rest_description(std::string_view text);

}  // namespace tavrin::integrations::google
