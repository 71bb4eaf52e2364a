// Publishing a reviewed recording draft as a workflow folder `skills/<name>/.tavrin/` with steps.txt,
// workflow.json and recording-draft-id. The folder is written under a temporary name beside it and
// renamed into place without replacing anything, so it is complete or absent, never partial; a folder
// that the same draft already published counts as done, anything else at the name is refused.
//
//   std::string name = recording_publish_name(preview.name, draft.id);   // "note-the-sum-<id>"
//   TAVRIN_RETURN_IF_ERROR(publish_recording_draft(draft.id, name, preview.body, preview.sidecar));
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// ASCII letters lower-cased and digits kept; every run of anything else (non-ASCII letters included)
// becomes one "-", none at either end; at most 64 characters (cut, then trailing "-" removed again).
std::string slugify(std::string_view text);
// The slug of `title`, else of `fallback`, else "workflow".
std::string workflow_slug(std::string_view title, std::string_view fallback);
// The workflow name a save chooses: the slug of the preview's name (fallback "workflow") cut to 27
// characters, "-" and the draft id.
std::string recording_publish_name(std::string_view preview_name, std::string_view draft_id);

// "Workflow: <name>\nRecorded at <recordedAt>\n\n<body>", no line break added after the body.
std::string published_steps_text(std::string_view name, std::string_view recorded_at, std::string_view body);

// True when the folder's .tavrin holds steps.txt and workflow.json as files and a recording-draft-id
// that is, byte for byte, `draft_id`. Fails only for an invalid name or no account.
[[nodiscard]] Result<bool> publish_check(std::string_view draft_id, std::string_view name);

// Makes the workflow folder `name` hold this draft's three files. Errors: the name rule or the account
// ("agent error: …"), "agent error: The workflow destination already exists", "io error: …",
// "json error: …". A failure leaves no temporary folder behind.
[[nodiscard]] Status publish_recording_draft(std::string_view draft_id, std::string_view name,
                                             std::string_view body, const ReplayWorkflow& workflow);

}  // namespace tavrin::cua
