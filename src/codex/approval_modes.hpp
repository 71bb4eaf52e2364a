// The approval modes a chat thread may take, as the interface offers them. What a mode does to the
// agent runtime's settings is decided where a turn applies the thread's mode.
//
//   nlohmann::ordered_json modes = approval_mode_catalog_json(approval_mode_catalog());
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::codex {

struct ApprovalModeOption {
  std::string id;
  std::string label;
  std::string description;
  std::string tone;
};

struct ApprovalModeCatalog {
  std::vector<ApprovalModeOption> modes;
  std::string default_id;
};

// A fresh copy of the fixed catalogue; reads no settings.
ApprovalModeCatalog approval_mode_catalog();
// {"modes": [{"id", "label", "description", "tone"}, ...], "defaultId"}, keys in that order.
nlohmann::ordered_json approval_mode_catalog_json(const ApprovalModeCatalog& catalog);

}  // namespace tavrin::codex
