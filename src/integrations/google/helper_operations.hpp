// The named Google operations the agent runs through `tavrin.execute` (`gmail.+send`, `calendar.+agenda`,
// `drive.+upload`, ...): what every one of them is given (the executor's method call, the clock, the
// waits, the content-type probe) and the row each service's table lists it with.
//
//   GoogleHelperServices services{.call_google_method = call};
//   auto outcome = co_await run_gmail_helper(services, "gmail.+triage", json::object());  // none: declined
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::integrations::google {

// Runs one Discovery method of a service with its stored grant: the service name ("gmail"), the resource
// path ({"users", "messages"}), the method name ("send") and the executor's arguments object ("params",
// "json", "upload_path", "upload_content_type", ...). The answer's JSON value or its one error text.
using CallGoogleMethod = std::function<Task<Result<nlohmann::json>>(
    std::string service, std::vector<std::string> resources, std::string method, nlohmann::json arguments)>;

// One family's named operations as the executor's stack runs them: none when the name is not its own,
// without reading the arguments. Its Google calls go through `call`.
using RunGoogleHelper = std::function<Task<std::optional<Result<nlohmann::json>>>(
    CallGoogleMethod call, std::string name, nlohmann::json arguments)>;

// The content type the program "file" reports for a path, or a failure nobody reads.
using ProbeMimeType = std::function<Task<Result<std::string>>(std::string path)>;

struct GoogleHelperServices {
  CallGoogleMethod call_google_method{};
  // The agenda's window (wall clock) and the watch's elapsed time (monotonic clock).
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // The watch's wait between polls; a timer of the runtime unless a test moves its clock instead.
  std::function<Task<void>(std::chrono::steady_clock::duration)> wait = sleep_for;
  // Empty: the program "file" (probe_mime_type).
  ProbeMimeType probe_mime_type{};
};

using HelperOutcome = Result<nlohmann::json>;

// One named operation as the tool catalogue lists it and as `tavrin.execute` runs it.
struct GoogleHelperOperation {
  std::string name;  // service, ".+", the operation's word
  std::string description;
  nlohmann::json input_schema;  // typed properties, no member descriptions
  std::function<Task<HelperOutcome>(const GoogleHelperServices&, nlohmann::json arguments)> run;
};

// `base` with each call's method caller: what the stack's `gmail_helpers` (and the others) take.
RunGoogleHelper google_helper_runner(std::vector<GoogleHelperOperation> (*operations)(), GoogleHelperServices base);

// Runs the row of exactly that name (bytes, letter case kept) of `operations`; none when there is none,
// without reading the arguments.
Task<std::optional<HelperOutcome>> run_helper_operation(std::vector<GoogleHelperOperation> operations,
                                                        const GoogleHelperServices& services, std::string_view name,
                                                        nlohmann::json arguments);

// An object schema of typed properties; "array" properties are arrays of strings. "required" only when
// something is.
nlohmann::json helper_input_schema(std::initializer_list<std::pair<const char*, const char*>> properties,
                                   std::initializer_list<std::string_view> required = {});

// Lenient argument reading: a member of another JSON kind counts as absent, a non-object has no members.
std::optional<std::string> text_argument(const nlohmann::json& arguments, std::string_view name);
// A JSON number written as a non-negative integer; fractions, exponents, signs and digit strings are absent.
std::optional<std::uint64_t> count_argument(const nlohmann::json& arguments, std::string_view name);
// "Missing required parameter: <name>".
Error missing_parameter(std::string_view name);

}  // namespace tavrin::integrations::google
