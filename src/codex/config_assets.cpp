// The instruction material written into the managed home: the AGENTS.md block body and the built-in
// skill files.
#include "codex/config.hpp"

#include <string>

#include "mcp_memory/memory_tools.hpp"

namespace tavrin::codex {
namespace {
namespace config_assets {

constexpr std::string_view kAgentsBlockHead = R"(## Tavrin Memory (canonical)

Time: the current local time is in the `<current_time>` note at the start of each turn, and it is "now" for every relative time ("today", "this morning", "last week"). For a recall prefer a named `range` (today, yesterday, last_24h, last_7d, this_week), which is resolved on the device against the device's clock; compute explicit `since`/`until` RFC3339 bounds only when no named range fits. Capture timestamps are UTC. Never infer the current date from the timestamps a search returns, and do not claim an event happened "today" unless its timestamp falls within today.

The memory vault is the user-visible source of truth for everything remembered about the user. The `tavrin_*` tools reach it, and the user browses it in the desktop app's Memory view.

Choosing a recall tool (check these in order — pick the FIRST that fits):
1. A specific meeting or call (its summary, attendees, decisions, what was said): use `tavrin_meetings` and read the returned transcript. Never use `tavrin_recall_screen` or screenshots for a meeting. Pass `range` for today or yesterday.
2. What the user saw or did on screen: use `tavrin_recall_screen`. Pass `range` for time-bounded asks; `query` may be left out to browse a whole window; relevance ignores recency.
3. Facts saved or discussed before (the user, projects, preferences, people, notes): use `tavrin_recall` (wiki pages and prior turns).

Other tools:
- `tavrin_ingest` records short one-line observations, decisions or facts of the current turn (cheap, append-only).
- `tavrin_page_put` creates or updates a durable wiki page for a topic worth its own document. Reuse a page's slug exactly to update it; derive a short kebab-case slug from the title for a new page.
- `tavrin_page_get` fetches a page by slug. )";

// After the slug rule, which is the page tool's own text.
constexpr std::string_view kAgentsBlockTail = R"(

When the user asks to remember something, write it with `tavrin_ingest` (facts) or `tavrin_page_put` (richer profile content).
Radar is the local 14-day Gmail and Calendar cache, refreshed hourly. Questions such as whether someone replied, what is on the calendar, what changed since the morning, or reading a recent thread use `tavrin_radar_search`, `tavrin_radar_threads`, `tavrin_radar_thread`, `tavrin_radar_agenda` and `tavrin_radar_changes`. The user's to-do suggestions and tasks are read with `tavrin_radar_todos` and changed with `tavrin_radar_todo`. Pass a named `range` instead of computing timestamps and never run shell commands for dates (`tavrin_radar_agenda` takes one such as `tomorrow` or `this_week`, `tavrin_radar_changes` one such as `since_this_morning` or `last_24h`). Live Gmail and Calendar actions (sending, creating an event) still go through `tavrin.execute`.
)";

// The memory skill is read by the runtime on every platform with CR LF line ends.
constexpr std::string_view kMemorySkill =
    "---\r\n"
    "name: tavrin-memory\r\n"
    "description: Read new Tavrin log events, identify recurring concepts, and write durable wiki pages so the agent has long-term memory of the user across sessions.\r\n"
    "---\r\n"
    "\r\n"
    "# Tavrin Memory\r\n"
    "\r\n"
    "You maintain the user's long-term memory vault. The Tavrin desktop app appends every chat turn (and, when the user enabled them, email, calendar and folder events) to an append-only JSON-lines log. Your job is to turn the signal in that log into durable wiki pages: pages the user can browse and link, and that `tavrin_recall` surfaces on later turns.\r\n"
    "\r\n"
    "This skill runs on a schedule (every 6 hours by default). Success is silence: report nothing unless an error stops you and cannot be recovered.\r\n"
    "\r\n"
    "## Steps\r\n"
    "\r\n"
    "1. Load the cursor: call `tavrin_digest_cursor_get`. The returned `last_ts` is the exclusive lower bound of the next log read.\r\n"
    "2. Fetch the events strictly newer than the cursor: call `tavrin_log_get` with `{ \"since\": \"<cursor>\", \"limit\": 500 }`. It returns `{ events, next_cursor, truncated }`; keep paging while `truncated` is true.\r\n"
    "3. Cluster into concepts: group the events by recurring entity, topic or decision. A cluster is worth a page when it (a) names a person, project, artifact or decision the user will likely refer to again, or (b) records a stable preference, fact or constraint. Skip transient noise: greetings, acknowledgements, off-the-cuff questions already answered in line.\r\n"
    "4. For each cluster, recall and extend: call `tavrin_recall` with the cluster's canonical title to find an existing page. When one is found, `tavrin_page_get` it, merge the new observations into its compiled body and `tavrin_page_put` it back. Otherwise mint a fresh kebab-case slug and `tavrin_page_put` a new page. Page conventions:\r\n"
    "   - the first level-1 heading is the page title;\r\n"
    "   - front matter (`title`, `kind` and structured fields) is set only through the `title:` and `kind:` parameters of `tavrin_page_put` or through the YAML block; never restate `kind:`, `title:` or `tags:` as paragraph text in the body, where they show as duplicate properties;\r\n"
    "   - fill richer properties when the cluster supports them (`tags: [list]`, `created`, `updated`, `source`, `aliases`, domain keys such as `ticker`, `attendees`, `status`) through the `frontmatter` field of `tavrin_page_put`;\r\n"
    "   - connect pages with `[[wiki-links]]`;\r\n"
    "   - keep the compiled body short and re-synthesisable; the timeline body is regenerated from receipts and is never edited.\r\n"
    "5. Advance the cursor: once every event of the page was processed and the pages written, call `tavrin_digest_cursor_put` with `{ \"last_ts\": \"<next_cursor from tavrin_log_get>\" }`. When anything fails midway, do not advance the cursor, so the next run picks up from the same place.\r\n"
    "\r\n"
    "## Tools\r\n"
    "\r\n"
    "- `tavrin_recall(query, limit?)`: hybrid full-text and vector search.\r\n"
    "- `tavrin_log_get(since, limit?)`: reads the permanent raw events newer than the digest cursor.\r\n"
    "- `tavrin_digest_cursor_get()`: reads the durable digest high-water mark.\r\n"
    "- `tavrin_digest_cursor_put(last_ts)`: advances it, after all writes succeeded.\r\n"
    "- `tavrin_page_get(slug)`: fetches a page (its compiled and timeline halves).\r\n"
    "- `tavrin_page_put({slug, compiled, title?, kind?})`: upserts the compiled half, keeping the timeline receipts.\r\n"
    "- `tavrin_ingest({text, source?, kind?, channel?, actor?})`: appends a fresh observation to the log buffer; use it sparingly.\r\n"
    "- `tavrin_sync()`: triggers the pull pipeline (gmail, calendar and so on) by hand. The desktop app already runs it on a 15-minute timer, so call it only when the user explicitly asks for a fresh pull.\r\n"
    "\r\n"
    "## Iron laws\r\n"
    "\r\n"
    "- Logs are permanent: never delete them, and never advise the user to.\r\n"
    "- The cursor is the only thing that tracks what was processed.\r\n"
    "- A page is written because a concept recurred, not because an event happened.\r\n"
    "- The compiled body holds your edits; the timeline body holds receipts and is read-only.\r\n";

constexpr std::string_view kGoogleSkill = R"(---
name: tavrin-google-workspace
description: Native Tavrin tools for Gmail, Google Calendar, and Drive.
---

# Google Workspace in Tavrin

## When to Use

Use this skill for mail, calendar and Drive requests about Google services the user connected in the app. Authorisation for one Google service does not imply another.

## Procedure

1. Before using any Google tool, read the routing reference `references/routing.md` with the file-reading tool.
2. For a morning or daily brief, also read `references/daily-brief.md`.
)";

constexpr std::string_view kGoogleRouting = R"(# Google integrations in Tavrin

## Native tools

- Find `tavrin.list_tools`, `tavrin.schema` and `tavrin.execute` among your tools. Hosts may prefix the MCP server and replace dots with underscores, as in `mcp__tavrin__tavrin_list_tools`.
- Call `tavrin.list_tools` with `service` set to "gmail", "calendar" or "drive". Without a service it reports saved configuration only: `connected` means configured, `disconnected` not configured, and `unknown` that local credentials could not be checked. None of these proves live access.
- Inspect a method with `tavrin.schema`, then run it with `tavrin.execute` (for example `gmail.+triage` or `calendar.+agenda`), honouring the date range the user asked for.
- A saved-configuration snapshot in the current request supersedes earlier claims.

## Separate integrations

The app manages Google OAuth itself. Do not set up or use other Google skills or command-line tools with separate credentials for connected accounts unless the user explicitly asks for them.

## Configuration and failures

- An unconfigured service: send the user to Settings > Integrations.
- Revoked authorisation: the user reconnects the service in Settings > Integrations.
- Any other failure: report it as it is.
)";

constexpr std::string_view kDailyBrief = R"(# Daily brief with native Tavrin Google tools

1. Fix the account, the time zone and the day. Use the exact local interval from the start of that day to the start of the next (daylight-saving aware), never an arbitrary 24 hours.
2. Read all calendar pages in the interval, including all-day items. Mark tentative events, leave out cancelled or declined ones, and note overlaps and tight transitions.
3. Find recent mail that affects the day, following threads and pagination.
4. Connect messages to meetings, and list the documents, open questions and decisions with links.
5. Present the schedule, conflicts, preparation, urgent mail and follow-ups, what the user owes and awaits, the day and time zone covered, and any source that was missing.
6. Gather any other sources the user asked for and give the brief as your final response for the scheduler to deliver. Do not send mail or change events.
)";

}  // namespace config_assets
}  // namespace

std::string_view agents_block_text() {
  static const std::string text = std::string(config_assets::kAgentsBlockHead) +
                                  std::string(mcp_memory::page_slug_guidance()) +
                                  std::string(config_assets::kAgentsBlockTail);
  return text;
}

const std::vector<BuiltinSkillFile>& builtin_skill_files() {
  static const std::vector<BuiltinSkillFile> files = {
      {"tavrin/tavrin-memory/SKILL.md", config_assets::kMemorySkill},
      {"tavrin/tavrin-google-workspace/SKILL.md", config_assets::kGoogleSkill},
      {"tavrin/tavrin-google-workspace/references/routing.md", config_assets::kGoogleRouting},
      {"tavrin/tavrin-google-workspace/references/daily-brief.md", config_assets::kDailyBrief},
  };
  return files;
}

}  // namespace tavrin::codex
