#include "integrations/google/helper_operations.hpp"

#include "core/json_schema.hpp"

namespace tavrin::integrations::google {

using nlohmann::json;

Task<std::optional<HelperOutcome>> run_helper_operation(std::vector<GoogleHelperOperation> operations,
                                                        const GoogleHelperServices& services, std::string_view name,
                                                        json arguments) {
  for (GoogleHelperOperation& operation : operations) {
    if (operation.name == name) co_return co_await operation.run(services, std::move(arguments));
  }
  co_return std::nullopt;
}

RunGoogleHelper google_helper_runner(std::vector<GoogleHelperOperation> (*operations)(), GoogleHelperServices base) {
  return [operations, base = std::move(base)](CallGoogleMethod call, std::string name,
                                              json arguments) -> Task<std::optional<HelperOutcome>> {
    GoogleHelperServices services = base;
    services.call_google_method = std::move(call);
    co_return co_await run_helper_operation(operations(), services, name, std::move(arguments));
  };
}

json helper_input_schema(std::initializer_list<std::pair<const char*, const char*>> properties,
                         std::initializer_list<std::string_view> required) {
  json listed = json::object();
  for (const auto& [name, type] : properties) {
    json property{{"type", type}};
    if (std::string_view(type) == "array") property["items"] = json{{"type", "string"}};
    listed[name] = std::move(property);
  }
  return object_schema(std::move(listed), required);
}

std::optional<std::string> text_argument(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  auto member = arguments.find(name);
  if (member == arguments.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::uint64_t> count_argument(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  auto member = arguments.find(name);
  if (member == arguments.end()) return std::nullopt;
  // The parser gives written integers an integer kind; "2.0" and "1e3" are floats and count as absent.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  return std::nullopt;
}

Error missing_parameter(std::string_view name) { return Error("Missing required parameter: " + std::string(name)); }

}  // namespace tavrin::integrations::google
