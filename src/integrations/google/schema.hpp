// The description of one Discovery method that the agent reads before it calls the method: its HTTP
// facts, its parameters, its request and response as JSON Schema references, and a `$defs` section with
// every named schema those references reach, each once.
//
//   nlohmann::json described = google_method_schema(document, method);
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "integrations/google/discovery.hpp"

namespace tavrin::integrations::google {

// `method` belongs to `document`: its `$ref` names are looked up in the document's schemas. A name the
// document lacks is never an error (a null request or response, a property's own type). Members are
// written in byte order of their names.
nlohmann::json google_method_schema(const RestDescription& document, const RestMethod& method);

}  // namespace tavrin::integrations::google
