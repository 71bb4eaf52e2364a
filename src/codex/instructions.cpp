#include "codex/instructions.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "integrations/google/tokens.hpp"

namespace tavrin::codex {

namespace {

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

bool counts_as_user(const nlohmann::json& message) {
  if (!message.is_object()) return true;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return true;
  return role->get_ref<const std::string&>() == "user";
}

bool has_role(const nlohmann::json& message, std::string_view wanted) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  return role != message.end() && role->is_string() && role->get_ref<const std::string&>() == wanted;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

enum class ExcerptStatus { unset, partial, none };

Result<ExcerptStatus> excerpt_status(const nlohmann::json& part) {
  auto it = part.find("excerpt");
  if (it == part.end() || it->is_null()) return ExcerptStatus::unset;
  std::optional<std::string> value;
  if (it->is_string()) {
    value = it->get<std::string>();
  } else if (it->is_object() && it->size() == 1) {
    // The object form of the same two-valued enumeration: {"partial": ...} or {"none": ...}.
    value = it->begin().key();
  }
  if (value == "partial") return ExcerptStatus::partial;
  if (value == "none") return ExcerptStatus::none;
  return fail("The attachment excerpt status is invalid");
}

// An absolute path that opens and is a regular file itself (never followed through a link).
bool staged_file_readable(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

Status add_attachment_notes(const nlohmann::json& content, std::vector<std::string>& pieces) {
  for (const auto& part : content) {
    std::optional<std::string> type = string_member(part, "type");
    if (!type) continue;
    if (*type == "file") {
      return fail(
          "This attachment was sent as an unsupported inline file. Remove it and attach the file again before "
          "sending.");
    }
    if (*type != "localFile") continue;
    Result<ExcerptStatus> status = excerpt_status(part);
    if (!status) return std::unexpected(status.error());
    const std::string filename = string_member(part, "filename").value_or("file");
    const std::string path = string_member(part, "path").value_or("");
    if (!staged_file_readable(path)) {
      if (*status == ExcerptStatus::unset) {
        return fail("Could not read attached file " + filename + ". Attach it again before sending.");
      }
      return fail("Could not read attached file " + filename + ". Please send the file again in this conversation.");
    }
    const std::string_view note = *status == ExcerptStatus::partial
                                      ? "A partial excerpt is included; use the original for omitted content."
                                      : "No extracted text is available.";
    pieces.push_back(fmt::format(
        "[Attached file: {}]\nStaged local file: {}\n{} Use tools to read or render this file; for scanned PDFs, "
        "inspect the pages with OCR or image tools. Do not infer its contents from the filename.",
        filename, path, note));
  }
  return {};
}

void add_image_items(const nlohmann::json& content, std::vector<turn::InputItem>& images) {
  for (const auto& part : content) {
    std::optional<std::string> type = string_member(part, "type");
    if (type != "image" && type != "localImage" && type != "image_url") continue;
    std::optional<std::string> source;
    if (part.contains("path")) {
      source = string_member(part, "path");
    } else {
      source = string_member(part, "url");
    }
    if (!source || source->starts_with("data:")) continue;
    images.push_back(turn::InputItem::local_image(std::move(*source)));
  }
}

}  // namespace

std::string message_content_text(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& part : *content) {
    if (string_member(part, "type") != "text") continue;
    std::optional<std::string> text = string_member(part, "text");
    if (!text) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

Result<std::vector<turn::InputItem>> select_turn_messages(const nlohmann::json& messages, bool full_history) {
  std::vector<turn::InputItem> items;
  if (!messages.is_array()) return items;
  std::vector<const nlohmann::json*> selected;
  if (full_history) {
    for (const auto& message : messages) {
      if (!has_role(message, "system")) selected.push_back(&message);
    }
  } else {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (counts_as_user(*it)) {
        selected.push_back(&*it);
        break;
      }
    }
  }
  const nlohmann::json* attachment_message = nullptr;
  for (const nlohmann::json* message : selected) {
    if (counts_as_user(*message)) attachment_message = message;
  }

  std::vector<std::string> pieces;
  std::vector<turn::InputItem> images;
  for (const nlohmann::json* message : selected) {
    const std::string text = message_content_text(*message);
    if (!is_blank(text)) {
      if (full_history) {
        pieces.push_back(fmt::format("{}: {}", has_role(*message, "assistant") ? "Assistant" : "User", text));
      } else {
        pieces.push_back(text);
      }
    }
    if (message != attachment_message) continue;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) continue;
    if (Status notes = add_attachment_notes(*content, pieces); !notes) return std::unexpected(notes.error());
    add_image_items(*content, images);
  }
  items = std::move(images);
  if (!pieces.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += pieces[i];
    }
    items.push_back(turn::InputItem::make_text(std::move(joined)));
  }
  return items;
}

Result<std::vector<turn::InputItem>> build_turn_input(const nlohmann::json& messages, bool full_history,
                                                    const std::optional<SkillReference>& skill) {
  Result<std::vector<turn::InputItem>> items = select_turn_messages(messages, full_history);
  if (!items) return items;
  if (skill) items->push_back(turn::InputItem::skill(skill->name, skill->path));
  if (items->empty()) return fail("there is nothing to send in this turn");
  return items;
}

std::optional<std::string> recall_query_text(const std::optional<std::string>& recall_text,
                                             const nlohmann::json& messages) {
  if (recall_text) {
    if (is_blank(*recall_text)) return std::nullopt;
    return recall_text;
  }
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!counts_as_user(*it)) continue;
    std::string text = message_content_text(*it);
    if (is_blank(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

nlohmann::json unattended_notice(const nlohmann::json& messages) {
  nlohmann::json result = nlohmann::json::array();
  result.push_back(
      {{"role", "system"},
       {"content",
        "This run is unattended: no one can approve tool prompts. Tavrin's own tools work, including its managed "
        "integrations (such as Linear and Google). A tool from a custom MCP server works only if the user already "
        "set it to always allow; otherwise the call is declined. A declined call is final for this run: do not "
        "retry it, rephrase it, or reach the same data another way. Finish with what you have and state plainly "
        "which data was unavailable and why."}});
  if (messages.is_array()) {
    for (const auto& message : messages) result.push_back(message);
  }
  return result;
}

std::string current_time_line(const Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("<current_time>{} {}{:02}:{:02}</current_time>", stamp, offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
}

std::vector<std::string> user_item_texts(const nlohmann::json& items) {
  std::vector<std::string> texts;
  if (!items.is_array()) return texts;
  for (const auto& item : items) {
    if (string_member(item, "type") != "userMessage") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (string_member(part, "type") != "text") continue;
      std::optional<std::string> text = string_member(part, "text");
      if (!text || is_blank(*text)) continue;
      if (text->starts_with("<current_time>") || text->starts_with("[Tavrin recall]")) continue;
      texts.push_back(std::move(*text));
    }
  }
  return texts;
}

std::string_view google_status_text(GoogleServiceStatus status) {
  switch (status) {
    case GoogleServiceStatus::configured: return "configured";
    case GoogleServiceStatus::permission_missing: return "permission_missing";
    case GoogleServiceStatus::scopes_unverified: return "scopes_unverified";
    case GoogleServiceStatus::not_configured: return "not_configured";
    case GoogleServiceStatus::unknown: return "unknown";
  }
  return "unknown";
}

GoogleServiceStatus google_token_status(std::string_view service, const Result<std::optional<std::string>>& stored) {
  if (!stored) return GoogleServiceStatus::unknown;
  if (!*stored) return GoogleServiceStatus::not_configured;
  Result<integrations::google::GoogleToken> token = integrations::google::read_google_token_json(**stored);
  if (!token) return GoogleServiceStatus::unknown;
  if (!token->granted_scopes) return GoogleServiceStatus::scopes_unverified;
  const std::string_view primary = service == "gmail"      ? "https://www.googleapis.com/auth/gmail.modify"
                                   : service == "calendar" ? "https://www.googleapis.com/auth/calendar"
                                                           : "https://www.googleapis.com/auth/drive";
  std::string_view scopes = *token->granted_scopes;
  while (!scopes.empty()) {
    const std::size_t start = scopes.find_first_not_of(" \t\n\r\f");
    if (start == std::string_view::npos) break;
    scopes.remove_prefix(start);
    const std::size_t end = std::min(scopes.find_first_of(" \t\n\r\f"), scopes.size());
    if (scopes.substr(0, end) == primary) return GoogleServiceStatus::configured;
    scopes.remove_prefix(end);
  }
  return GoogleServiceStatus::permission_missing;
}

Task<std::array<GoogleServiceStatus, 3>> google_service_statuses(GoogleTokenSource source) {
  std::array<GoogleServiceStatus, 3> statuses{};
  const std::array<std::string, 3> services{"gmail", "calendar", "drive"};
  for (std::size_t i = 0; i < services.size(); ++i) {
    Task<Result<std::optional<std::string>>> loading = source(services[i]);
    Result<std::optional<std::string>> stored = co_await std::move(loading);
    statuses[i] = google_token_status(services[i], stored);
  }
  co_return statuses;
}

namespace {

constexpr std::string_view kGoogleGuidance = R"(# Google integrations in Tavrin

For Gmail, Google Calendar and Google Drive, use the native Tavrin toolkit. Authorization for one Google service does not imply authorization for another.

## Native tools

1. Find the tools `tavrin.list_tools`, `tavrin.schema` and `tavrin.execute`. Hosts may prefix them and replace dots with underscores, for example `mcp__tavrin__tavrin_list_tools`.
2. Call `tavrin.list_tools` with `service: "gmail"`, `"calendar"` or `"drive"`. Without a service it reports saved configuration only: `connected` means configured and `disconnected` means not configured; neither proves live authorization.
3. Inspect a method with `tavrin.schema`, then call it with `tavrin.execute` (for example `gmail.+triage` or `calendar.+agenda`). Honour the date range the user asked for; a default unread inbox is not all of today's email.
4. Use the native result to establish whether access works, and respect the user's scope when sending mail or changing calendar data.

A saved-configuration snapshot in the current request supersedes claims made in earlier turns. These states are not proof of live authorization. `unknown` means the local credentials could not be checked; it does not mean disconnected.

## Separate integrations

Tavrin installs `tavrin-google-workspace` in its managed agent home. When an older skill or procedure names another Google skill, serve it with this native skill. Tavrin manages Google OAuth and refreshes tokens itself. The upstream `google-workspace` skill and the standalone `gws` or Himalaya command-line tools use separate credentials; their missing setup does not mean Tavrin is disconnected. Use the Tavrin tools first. For an ordinary Google request do not run their setup scripts, install a command-line tool, request app passwords, create Google Cloud credentials, or read or copy token files. Respect an explicit request for another integration.

## Configuration and failures

A service that is not configured is connected in Tavrin Settings > Integrations. Revoked authorization or required reauthorization means reconnecting there. Report permission, network or unavailable-tool errors as they are, never as an invented OAuth disconnection. If the Tavrin tools are unavailable, say that the agent's integration tools are unavailable, even if credentials are configured.)";

constexpr std::string_view kIntegrationGuidance = R"(### Integration requests in Tavrin

Use the integration of the service the user asks about. For current Linear issue details, discover Linear through `integrations.list` before searching email: email notifications give context but not the current status. Honour an explicit request for email or another source, and name the source you used. For analytics, CRM, meetings and project work, discover the service's connection and tools before answering from other sources. Use PostHog, Mixpanel or Amplitude for the product the user names.

Google services use `tavrin.list_tools`, `tavrin.schema` and `tavrin.execute`. Tavrin manages these services, which the user connects in Settings > Integrations: {managed_services}. For these use `integrations.list`, `integrations.schema` and `integrations.call` (the names may carry an MCP prefix and underscores). Call `integrations.list` without a connection ID to discover connections, then use the matching connection's ID to list its tools, inspect the chosen tool's schema and call it. Resolve the resource the user means first.

Rerod: use `rerod_call` when it is available, after discovery. Tools that Rerod marks read-only run without manual approval, also in background runs; other tools need approval in chat and cannot run unattended. Without `rerod_call`, read-only tools may use `integrations.call` under the normal approval settings; other Rerod actions need a new chat to register `rerod_call`.

Work efficiently:
- Discover once: list without an ID, then once with the ID and `include_schemas: true`. Reuse IDs, tool lists and schemas for the whole conversation unless the connection changed; call `integrations.schema` only for tools the list did not describe.
- Search, do not enumerate: use the provider's search or filter arguments with the most specific terms first; never walk issue IDs and never repeat a search.
- Batch independent lookups as parallel tool calls.
- When a call is rejected for its arguments, fix them once from the schema appended to the error.
- Do only what was asked: no filing, updating or commenting unless asked, no inspecting create or update schemas in advance; stop when the answer is found and offer follow-ups.
- When the request is unclear, ask for a link or an identifier.

Connection states: when no connection is found, direct the user to Tavrin Settings > Integrations. Do not assume that services outside these and Google are connectable. The monday provider supports browser OAuth there. `disconnected` or `needs_auth` requires reconnecting. `unverified` is normal for a saved connection that was not checked yet: call `integrations.list` with its ID and explain a failure only if that check fails. `unavailable` is not proof of missing authorization.

Permissions: use the saved account and region from discovery. A tool list does not grant permission, and a scope containing “read” does not prove read-only access. Close safe-write access excludes deletion. Plan limits, credits, organisation controls and MCP beta availability may restrict tools. Personal tokens of the monday provider are for internal or development builds; public builds use browser OAuth.

Transport failures: report the retrieval failure and which details remain unavailable. A transport failure does not prove a disconnected account. Stop retrying a transport that reports it is closed. Do not build a live HTML artifact or use its frontend tool bridge as a workaround: that bridge is not an account connection, and managed integrations are unavailable to artifacts. Create a live artifact only on request and when data access works.

When any Tavrin tool fails (memory recall, an integration, a connector), say so and continue with what works. Never read Tavrin's memory store, databases, or credential and secret files through the shell instead; files a tool saved for the agent to read are fine.)";

constexpr std::string_view kComputerUseGuidance = R"(For live desktop UI tasks, use the Tavrin MCP computer.* tools and own the observe, act, and verify loop. Never use historical Timeline recall as a fallback for missing live computer access. Use `cua.record` and `cua.replay` only for workflows the user demonstrated and recorded.

Finding the window:
- Call `computer.observe` with the app name; it returns the `window.id` that later calls pass as `window_id`.
- The name also matches other apps' titles, so a different `window.app` means the wanted app has no open window.
- Call `computer.launch` only when the app has no open window, and `computer.list_windows` only when several windows could match.
- `computer.launch` and `computer.activate` invalidate the view: observe before any keyboard or pointer action.

Acting:
- Prefer `element_index` for accessible controls; use screenshot x/y with the latest `screenshot_id` only for canvas or custom-rendered controls.
- Use `computer.move` for hover; Tavrin keeps the real pointer visible.
- Every successful action discards the observation, so element indexes and `screenshot_id` are invalid until the next observe. Typing and keys without `element_index` reach the focused element and can be chained (ctrl+a then ctrl+c).
- Do not invent application shortcuts.

Verifying:
- An action result confirms delivery only. Confirm each outcome in the next observation, without extra observe or `read_text` calls.
- After the last action always observe once more and report what it shows, or say what stays unverified.
- The accessibility tree omits attribute values longer than 80 characters; use `computer.read_text` only for text the tree does not show in full.
- To copy text, select the source visibly before ctrl+c. When the clipboard does not update or the source is rendered text (Slack), use `computer.read_text` and write the text with `computer.clipboard`; a write returns the exact clipboard text.
- Prepare a blank destination before pasting, and compare the pasted text with what was written.

Stopping and boundaries:
- After the user cancels Computer Use (Escape or the floating stop surface), do not call `computer.*` again in that turn; keep the turn alive with other tools, or tell the user and ask how to proceed.
- Preserve the user's window size and state unless asked.
- Do not use a terminal, code execution, file-system inspection or local OCR scripts to inspect `computer.observe` screenshots or to work around a failed visual action. Retry `computer.observe` once when useful; otherwise report the limitation.)";

}  // namespace

std::string google_guidance(const std::array<GoogleServiceStatus, 3>& statuses) {
  nlohmann::json snapshot = nlohmann::json::object();  // sorted keys: calendar, drive, gmail
  snapshot["gmail"] = google_status_text(statuses[0]);
  snapshot["calendar"] = google_status_text(statuses[1]);
  snapshot["drive"] = google_status_text(statuses[2]);
  return fmt::format(
      "GOOGLE INTEGRATIONS IN TAVRIN\nCurrent local configuration for this run: {}\n\npermission_missing means the "
      "saved grant does not include the service's required permissions. Do not call that service; ask the user to "
      "reconnect it in Tavrin Settings > Integrations and select its requested permissions. scopes_unverified means "
      "an older saved grant has no permission metadata. It is not disconnected, but access is unverified; use the "
      "requested native operation's result to establish whether access works. configured means the saved grant "
      "includes the required scopes, not that live authorization has been checked.\n\n{}",
      snapshot.dump(), kGoogleGuidance);
}

std::string integration_requests_guidance(const std::vector<std::string>& managed_services) {
  std::string names;
  for (std::size_t i = 0; i < managed_services.size(); ++i) {
    if (i > 0) names += ", ";
    names += managed_services[i];
  }
  std::string text(kIntegrationGuidance);
  constexpr std::string_view kPlaceholder = "{managed_services}";
  text.replace(text.find(kPlaceholder), kPlaceholder.size(), names);
  return text;
}

std::string build_developer_instructions(const nlohmann::json& messages, std::string_view google_guidance_text,
                                         bool computer_use, const std::vector<std::string>& managed_services) {
  std::vector<std::string> sections;
  if (computer_use) sections.push_back("## Computer use\n" + std::string(kComputerUseGuidance));
  sections.push_back("## Integrations\n" + integration_requests_guidance(managed_services));
  if (!is_blank(google_guidance_text)) sections.push_back("## Google integrations\n" + std::string(google_guidance_text));
  if (messages.is_array()) {
    for (const auto& message : messages) {
      if (!has_role(message, "system")) continue;
      std::string text = message_content_text(message);
      if (!is_blank(text)) sections.push_back("## App-provided turn guidance\n" + text);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += sections[i];
  }
  return joined;
}

}  // namespace tavrin::codex
