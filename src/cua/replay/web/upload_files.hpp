// Where the file of a recorded upload is on disk now, and whether the click that opened a file picker
// can be skipped because the next step hands the file straight to the page. Browsers report an uploaded
// file under a placeholder folder (C:\fakepath\report.pdf), so an upload often names only the file; it
// is then looked for beside the files the workflow's other attach steps name.
//
//   UploadContext context{run.steps, run.index, render};
//   if (auto file = resolve_upload_file(text, mentions_fakepath(text), context)) ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/replay/web/web_decisions.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

struct UploadContext {
  const std::vector<ReplayStep>& steps;
  std::size_t index = 0;  // the step being replayed
  StepTextRenderer render{};
};

// A click, not an edited instruction, on a page element whose css (lower-cased) names "upload",
// "attach" or "[type=file]".
bool is_upload_trigger_click(const ReplayStep& step);
// A page upload that was promoted to the agent and whose file can be found: the agent then needs the
// click that opens the picker.
bool upload_needs_trigger(const ReplayStep& step, const UploadContext& context);
// The path as written when the placeholder flag is clear and it names a file; else an attach step's
// file of the same name (nearest step first), else the one same-named entry of an attach step's folder.
std::optional<std::string> resolve_upload_file(std::string_view path_text, bool placeholder,
                                               const UploadContext& context);
// The error code of an upload the rule refuses: the run stops on it rather than handing the step on.
inline constexpr std::string_view kUploadRefusedCode = "upload_refused";

// "Won't upload {path}: this workflow was imported, and {why}. To send this file, record the upload step
// again yourself." An imported workflow may send only a file inside the home folder, not hidden and in no
// hidden folder there, and not a credentials file by the read policy's names; a recorded one any regular
// file. `final_path` is where the file really lies; none when it may be sent.
std::optional<std::string> upload_refusal(const UploadRule& rule, std::string_view named,
                                          const std::filesystem::path& final_path);
// The same rule for a path whose file is not read here (typed into a file dialog, given to the model):
// judged by its text ("~/" is the home folder) and, when it names a file, by where that file lies.
std::optional<std::string> upload_path_refusal(const UploadRule& rule, std::string_view path);
// The file's whole content, opened through the read policy: links resolved first, then only a regular
// file outside the kernel's device and process trees (a FIFO or a device is refused, never waited on),
// the rule checked on the opened file, and that file read, not the path again. A refusal by the rule
// carries kUploadRefusedCode.
[[nodiscard]] Result<std::string> read_upload_file(const std::string& path, const UploadRule& rule);

// The one entry of the folder with the name's stem and, when the name has one, its extension, both
// ignoring letter case; none for no match, several, or an unreadable folder.
std::optional<std::filesystem::path> find_unique_file_in_folder(const std::filesystem::path& folder,
                                                                std::string_view file_name);

}  // namespace tavrin::cua::replay
