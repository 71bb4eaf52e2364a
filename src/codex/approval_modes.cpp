#include "codex/approval_modes.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::codex {

ApprovalModeCatalog approval_mode_catalog() {
  return ApprovalModeCatalog{
      .modes =
          {
              {"ask-for-approval", "Ask for approval", "Always ask to edit external files and use the internet",
               "normal"},
              {"approve-for-me", "Approve for me", "Only ask for actions detected as potentially unsafe", "normal"},
              {"full-access", "Full access", "Unrestricted access to the internet and any file on your computer",
               "danger"},
          },
      .default_id = "approve-for-me",
  };
}

nlohmann::ordered_json approval_mode_catalog_json(const ApprovalModeCatalog& catalog) {
  nlohmann::ordered_json modes = nlohmann::ordered_json::array();
  for (const auto& option : catalog.modes) {
    nlohmann::ordered_json mode;
    mode["id"] = option.id;
    mode["label"] = option.label;
    mode["description"] = option.description;
    mode["tone"] = option.tone;
    modes.push_back(std::move(mode));
  }
  nlohmann::ordered_json out;
  out["modes"] = std::move(modes);
  out["defaultId"] = catalog.default_id;
  return out;
}

}  // namespace tavrin::codex
