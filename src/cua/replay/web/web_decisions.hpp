// The decisions the web path of a replay rests on: whether a web step may be driven through the page or
// needs the step agent, which page action a step becomes, how file uploads are recognised and their
// file looked for again, which page the recorded web steps started on, and which browser an
// application name denotes (cua/browser_names). None of them fails.
//
//   if (is_dom_drivable(step)) action = dom_action_for_step(step, rendered, resolve_upload);
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cua/browser_names.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

struct Click {
  friend bool operator==(const Click&, const Click&) = default;
};
struct Type {
  std::string text{};
  bool submit = false;
  bool plain = false;  // typed as a plain field, never as a combobox (the next step picks from its list)
  friend bool operator==(const Type&, const Type&) = default;
};
// Which files a replayed upload may send: any regular file for the user's own recording; for an
// imported workflow only what upload_refusal (upload_files.hpp) lets through. `home` is the user's home
// folder.
struct UploadRule {
  WorkflowOrigin origin = WorkflowOrigin::recorded;
  std::filesystem::path home{};
  friend bool operator==(const UploadRule&, const UploadRule&) = default;
};
struct SetFiles {
  std::vector<std::string> paths{};
  UploadRule rule{};
  friend bool operator==(const SetFiles&, const SetFiles&) = default;
};
struct AddRow {
  friend bool operator==(const AddRow&, const AddRow&) = default;
};
struct Key {
  std::string key{};
  friend bool operator==(const Key&, const Key&) = default;
};
// The page action of a web step.
using PageAction = std::variant<Click, Type, SetFiles, AddRow, Key>;

// Finds the file an upload names on disk: the rendered path text and whether it is a browser's fakepath
// name (then searched for by name, never taken as written). None when no file is found.
using UploadResolver = std::function<std::optional<std::string>(std::string_view path_text, bool fakepath)>;
// The text a step types, opens or attaches, its template and notes filled in.
using StepTextRenderer = std::function<std::string(const ReplayStep& step)>;

// The `dom` part of the step's selector; null for a desktop step.
const DomSelector* step_dom(const ReplayStep& step);

// Never an edited instruction; an agent step only when it picks a list option or uploads a file and was
// not promoted from another kind.
bool is_dom_drivable(const ReplayStep& step);
// `rendered` is the step's text with its template and notes filled in.
std::optional<PageAction> dom_action_for_step(const ReplayStep& step, std::string_view rendered,
                                             const UploadResolver& resolve_upload);
// A web `attach` step, or a web `type` step into a file input.
bool is_dom_file_upload(const ReplayStep& step);
bool mentions_fakepath(std::string_view text);
// The file name's stem, ASCII lower-cased; none for an empty name, "." or "..".
std::optional<std::string> file_stem_key(std::string_view path);
bool same_file_stem(std::string_view a, std::string_view b);
// (index, rendered path) of every `attach` step whose path is not empty and names no fakepath.
std::vector<std::pair<std::size_t, std::string>> earlier_attach_paths(const std::vector<ReplayStep>& steps,
                                                                      const StepTextRenderer& render);
// The selector url of the first web step whose url begins with "http".
std::optional<std::string> first_recorded_web_url(const std::vector<ReplayStep>& steps);
// "https://host" or "http://host" with the host lower-cased (port and user information kept).
std::optional<std::string> url_origin(std::string_view url);
bool same_origin(std::string_view a, std::string_view b);

}  // namespace tavrin::cua::replay
