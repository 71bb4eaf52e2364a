// The instruction material written into the managed home: the AGENTS.md block body and the built-in
// skill files.
#include "codex/config.hpp"

namespace tavrin::codex {
namespace {
namespace config_assets {

constexpr std::string_view kAgentsBlock = R"(## Tavrin Memory (canonical)

Time: the current local time is in the `<current_time>` note at the start of each turn, and it is "now" for every relative time ("today", "this morning", "last week"). For a recall prefer a named `range` (today, yesterday, last_24h, last_7d, this_week), which is resolved on the device against the device's clock; compute explicit `since`/`until` RFC3339 bounds only when no named range fits. Capture timestamps are UTC. Never infer the current date from the timestamps a search returns, and do not claim an event happened "today" unless its timestamp falls within today.

The memory vault is the user-visible source of truth for everything remembered about the user. The `tavrin_*` tools reach it, and the user browses it in the desktop app's Memory view.

Choosing a recall tool (check these in order — pick the FIRST that fits):
1. A specific meeting or call (its summary, attendees, decisions, what was said): use `tavrin_meetings` and read the returned transcript. Never use `tavrin_recall_screen` or screenshots for a meeting. Pass `range` for today or yesterday.
2. What the user saw or did on screen: use `tavrin_recall_screen`. Pass `range` for time-bounded asks; `query` may be left out to browse a whole window; relevance ignores recency.
3. Facts saved or discussed before (the user, projects, preferences, people, notes): use `tavrin_recall` (wiki pages and prior turns).

Other tools:
- `tavrin_ingest` records short one-line observations, decisions or facts of the current turn (cheap, append-only).
- `tavrin_page_put` creates or updates a durable wiki page for a topic worth its own document. Reuse a page's slug exactly to update it; derive a short kebab-case slug from the title for a new page.
- `tavrin_page_get` fetches a page by slug. Use a slug from a `tavrin_recall` hit that has a `page_id`, one returned by `tavrin_page_put`, or `index` (the catalogue); `raw-log:` hits are not pages; never guess a slug.

When the user asks to remember something, write it with `tavrin_ingest` (facts) or `tavrin_page_put` (richer profile content).
Radar is the local 14-day Gmail and Calendar cache, refreshed hourly. Questions such as whether someone replied, what is on the calendar, what changed since the morning, or reading a recent thread use `tavrin_radar_search`, `tavrin_radar_threads`, `tavrin_radar_thread`, `tavrin_radar_agenda` and `tavrin_radar_changes`. The user's to-do suggestions and tasks are read with `tavrin_radar_todos` and changed with `tavrin_radar_todo`. Pass a named `range` instead of computing timestamps and never run shell commands for dates (`tavrin_radar_agenda` takes one such as `tomorrow` or `this_week`, `tavrin_radar_changes` one such as `since_this_morning` or `last_24h`). Live Gmail and Calendar actions (sending, creating an event) still go through `tavrin.execute`.
)";

// The memory skill is read by the runtime on every platform with CR LF line ends.
constexpr std::string_view kMemorySkill =
    "---\r\n"
    "name: tavrin-memory\r\n"
    "description: Read new Tavrin log events, identify recurring concepts, and write durable wiki pages so the "
    "agent has long-term memory of the user across sessions.\r\n"
    "---\r\n"
    "\r\n"
    "# Tavrin Memory\r\n"
    "\r\n"
    "You maintain the user's long-term memory vault. Your input is the append-only JSONL log of chat turns and, "
    "when enabled, mail, calendar and folder events. You run on a schedule (every 6 hours by default); success is "
    "silence.\r\n"
    "\r\n"
    "## Steps\r\n"
    "\r\n"
    "1. Load the cursor with `tavrin_digest_cursor_get`. Its `last_ts` is the exclusive lower bound.\r\n"
    "2. Fetch the events newer than the cursor with `tavrin_log_get`, passing `since` (the cursor) and `limit` "
    "500. It returns `events`, `next_cursor` and `truncated`; keep paging while `truncated` is true.\r\n"
    "3. Cluster the events by recurring entity, topic or decision. Keep a cluster only if it names something the "
    "user will refer to again, or records a stable preference, fact or constraint.\r\n"
    "4. For each cluster call `tavrin_recall` with its title. When a page exists, read it with `tavrin_page_get`, "
    "merge the new facts into its compiled body and write it back with `tavrin_page_put`; otherwise create a page "
    "with a new kebab-case slug. Page conventions:\r\n"
    "   - the first level-1 heading is the title;\r\n"
    "   - front matter only through the `title`/`kind` parameters or the YAML block; never restate `kind:`, "
    "`title:` or `tags:` in the body;\r\n"
    "   - richer properties (`tags`, `created`, `updated`, `source`, `aliases`, domain keys) go through the "
    "`frontmatter` field;\r\n"
    "   - link pages with `[[wiki-links]]`;\r\n"
    "   - keep the compiled body short and leave the timeline body alone.\r\n"
    "5. Advance the cursor with `tavrin_digest_cursor_put`, setting `last_ts` to the `next_cursor` of "
    "`tavrin_log_get`, only after all pages were written. After a failure do not advance it at all.\r\n"
    "\r\n"
    "## Tools\r\n"
    "\r\n"
    "- `tavrin_recall`: search pages and prior turns.\r\n"
    "- `tavrin_log_get`: read log events after a cursor.\r\n"
    "- `tavrin_digest_cursor_get` / `tavrin_digest_cursor_put`: the digest cursor.\r\n"
    "- `tavrin_page_get` / `tavrin_page_put`: read and write wiki pages.\r\n"
    "- `tavrin_ingest`: record a one-line fact (use sparingly).\r\n"
    "- `tavrin_sync`: the desktop app already pulls every 15 minutes; call it only on an explicit request.\r\n"
    "\r\n"
    "## Iron laws\r\n"
    "\r\n"
    "- Logs are permanent. Never delete them.\r\n"
    "- The cursor is the only record of what was processed.\r\n"
    "- Write a page because a concept recurred, not because an event happened.\r\n"
    "- The compiled body is yours; the timeline body is read-only receipts.\r\n";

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

std::string_view agents_block_text() { return config_assets::kAgentsBlock; }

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
