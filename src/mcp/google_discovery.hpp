// A Google API Discovery document as the Google Workspace tools read it: the service's resources, their
// methods and nested resources, and each method's parameters. Unknown members are skipped, so newer
// documents still read; a known member of the wrong kind (null included, where absence means an empty
// value), a repeated member or a missing `name` or `version` refuses the whole document.
//
//   TAVRIN_ASSIGN_OR_RETURN(RestDescription gmail, parse_rest_description(document_text));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::mcp {

struct MethodParameter {
  std::optional<std::string> type;
  std::vector<std::string> enum_values;  // "enum"
  bool required = false;
  bool repeated = false;
  std::optional<std::string> location;  // "path" or "query"
  std::optional<std::string> description;
  std::optional<std::string> format;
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
  // The upload rules as the document gives them (compact JSON text), empty when absent.
  std::string media_upload;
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
  // Schema name to its definition (compact JSON text).
  std::map<std::string, std::string> schemas;
  std::map<std::string, RestResource> resources;
  std::map<std::string, MethodParameter> parameters;
  std::optional<std::string> description;
};

// Reads a parsed document. A known member of the wrong type fails, naming where it is.
[[nodiscard]] Result<RestDescription> rest_description_from_json(const nlohmann::json& document);
// Parses the document text first (nesting depth limited, repeated members refused).
[[nodiscard]] Result<RestDescription> parse_rest_description(std::string_view text);

}  // namespace tavrin::mcp
