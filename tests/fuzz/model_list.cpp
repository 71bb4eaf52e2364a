// An OpenAI-compatible server's answer to GET /models, as the status probe reads it: any bytes, read as
// JSON, then as the model list. The list is every entry's id in order, or a failure that says why.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz/fuzz_target.hpp"
#include "status/network_probes.hpp"

TAVRIN_FUZZ_TARGET(model_list) {
  const auto answer = tavrin::parse_json(tavrin::fuzz::as_text(data, size));
  if (!answer) return 0;
  const auto models = tavrin::status::parse_model_list(*answer);
  if (!models) {
    FUZZ_CHECK(!models.error().what().empty());
    return 0;
  }
  const nlohmann::json& entries = answer->at("data");
  FUZZ_CHECK(entries.size() == models->size());
  for (std::size_t k = 0; k < models->size(); ++k) FUZZ_CHECK(entries[k].at("id") == (*models)[k]);
  return 0;
}
