// Small documents other programs and services answer, each read by its own record reader; the first byte
// picks which: Google's API discovery document, the agent runtime's and Google's token documents, a
// token refresh answer, the managed model catalogue, the routing model's [result, usage] reply, the
// feedback receipt, the runtime's containment receipt, the GitHub tree listing, a recorded source
// capture, and a workflow replay's outcome. Each refuses what it cannot read; a receipt and an outcome
// write out and read back as the same value.
#include <nlohmann/json.hpp>

#include "codex/app_server/containment.hpp"
#include "codex/skill_github.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "feedback/submission.hpp"
#include "fuzz/fuzz_target.hpp"
#include "integrations/google/tokens.hpp"
#include "integrations/google/discovery.hpp"
#include "mcp/workflow_resolution.hpp"
#include "models/catalog/catalog.hpp"
#include "models/routing/codex_credential.hpp"
#include "models/routing/usage.hpp"

TAVRIN_FUZZ_TARGET(replies) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0: (void)tavrin::integrations::google::parse_rest_description(text); break;
    case 1: (void)tavrin::models::routing::parse_codex_auth(text); break;
    case 2: (void)tavrin::models::routing::parse_token_response(text); break;
    case 3: (void)tavrin::integrations::google::read_google_token_json(text); break;
    case 4: {
      if (auto catalog = tavrin::models::catalog::parse_managed_catalog(text)) {
        (void)tavrin::models::catalog::validate_managed_catalog(*catalog);
      }
      break;
    }
    case 5: {
      if (auto reply = tavrin::models::routing::parse_completion_reply(text)) (void)reply->first.dump();
      break;
    }
    case 6: (void)tavrin::feedback::parse_feedback_receipt(text); break;
    case 7: {
      if (auto receipt = tavrin::codex::decode_runtime_receipt(text)) {
        const std::string written = tavrin::codex::encode_runtime_receipt(*receipt);
        auto again = tavrin::codex::decode_runtime_receipt(written);
        FUZZ_CHECK(again.has_value() && tavrin::codex::encode_runtime_receipt(*again) == written);
      }
      break;
    }
    case 8: (void)tavrin::codex::parse_github_tree(text); break;
    case 9: (void)tavrin::cua::parse_source_capture(text); break;
    default: {
      if (auto outcome = tavrin::mcp::read_outcome_json(text)) {
        const std::string written = tavrin::cua::write_outcome_json(*outcome);
        auto again = tavrin::mcp::read_outcome_json(written);
        FUZZ_CHECK(again.has_value() && tavrin::cua::write_outcome_json(*again) == written);
      }
      break;
    }
  }
  return 0;
}
