// Clean-ups synthesis makes before a workflow is saved: a web upload folded into one `attach` of the
// real file (a page only ever reports a placeholder "fakepath"), and the address-bar typing a `navigate`
// step makes redundant dropped.
//
//   actions = fold_file_uploads(std::move(actions));
//   drop_address_bar_typing(workflow.steps);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cua/recording_draft/recorded_action.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// A `type` into a page's file input whose text names a fakepath.
bool is_file_upload_typing(const RecordedAction& action);
std::set<std::string> uploaded_file_names(const std::vector<RecordedAction>& actions);
// Each upload becomes one `attach` of the dialog's real path (the placeholder when no dialog named it);
// the clicks on the file input and the duplicate dialog action go.
std::vector<RecordedAction> fold_file_uploads(std::vector<RecordedAction> actions);
// http(s) only: the host without leading "www." (exact case), ASCII lower-cased; none when empty.
std::optional<std::string> normalized_host(std::string_view address);
void drop_address_bar_typing(std::vector<ReplayStep>& steps);

}  // namespace tavrin::cua
