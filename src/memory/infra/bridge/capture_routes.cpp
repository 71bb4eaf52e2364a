#include "memory/infra/bridge/capture_routes.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/recall/meetings.hpp"
#include "memory/recall/timeline.hpp"

namespace tavrin::memory::infra::bridge {

using nlohmann::json;

namespace {

struct WindowFields {
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> range;
  std::optional<std::uint64_t> limit;
};

Result<WindowFields> read_window_fields(const json& body) {
  WindowFields fields;
  for (auto [key, field] : {std::pair{"since", &fields.since}, std::pair{"until", &fields.until},
                            std::pair{"range", &fields.range}}) {
    TAVRIN_ASSIGN_OR_RETURN(*field, optional_string(body, key));
  }
  TAVRIN_ASSIGN_OR_RETURN(fields.limit, optional_unsigned(body, "limit"));
  return fields;
}

std::int64_t effective_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t most) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit.value_or(fallback), 1, most));
}

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

Task<HttpResponse> bridge_recall_capture(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto fields = read_window_fields(*body);
  if (!fields) co_return record_refusal(fields.error());
  auto query = optional_string(*body, "query");
  if (!query) co_return record_refusal(query.error());
  auto apps = string_list(*body, "apps");
  if (!apps) co_return record_refusal(apps.error());

  const std::int64_t limit = effective_limit(fields->limit, 10, 100);
  RecallWindow window = resolve_recall_window(state->time, fields->range, fields->since, fields->until);
  recall::TimelineSearchFilter filter{std::move(*apps), std::move(window.since), std::move(window.until)};
  Result<std::vector<recall::TimelineHit>> hits =
      co_await recall::search_timeline(state->timeline, std::move(filter), query->value_or(""), limit,
                                       /*relevance=*/true);
  if (!hits) co_return HttpResponse::empty(500);
  json list = json::array();
  for (const recall::TimelineHit& hit : *hits) list.push_back(recall::timeline_hit_json(hit));
  json answer = json::object();
  answer["hits"] = std::move(list);
  co_return json_answer(answer);
}

Task<HttpResponse> bridge_recall_meetings(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto fields = read_window_fields(*body);
  if (!fields) co_return record_refusal(fields.error());
  auto include_transcript = optional_bool(*body, "include_transcript", /*null_allowed=*/false);
  if (!include_transcript) co_return record_refusal(include_transcript.error());

  const std::int64_t limit = effective_limit(fields->limit, 10, 50);
  RecallWindow window = resolve_recall_window(state->time, fields->range, fields->since, fields->until);
  Result<std::vector<recall::MeetingRow>> meetings =
      co_await recall::list_meetings(state->timeline, std::move(window.since), std::move(window.until), limit);
  if (!meetings) co_return HttpResponse::empty(500);
  std::map<std::int64_t, std::vector<recall::MeetingTranscriptLine>> transcripts;
  if (include_transcript->value_or(true)) {
    auto loaded = co_await recall::load_meeting_transcripts(state->timeline, *meetings);
    if (!loaded) co_return HttpResponse::empty(500);
    transcripts = std::move(*loaded);
  }
  json list = json::array();
  for (const recall::MeetingRow& meeting : *meetings) {
    json lines = json::array();
    if (auto it = transcripts.find(meeting.id); it != transcripts.end()) {
      for (const recall::MeetingTranscriptLine& line : it->second) {
        lines.push_back(json(recall::to_json(line)));
      }
    }
    json item = json::object();
    item["id"] = meeting.id;
    item["app_name"] = optional_json(meeting.app_name);
    item["title"] = optional_json(meeting.title);
    item["started_at"] = optional_json(meeting.started_at);
    item["ended_at"] = optional_json(meeting.ended_at);
    item["transcript"] = std::move(lines);
    list.push_back(std::move(item));
  }
  json answer = json::object();
  answer["meetings"] = std::move(list);
  co_return json_answer(answer);
}

void add_capture_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  routes.add("POST", "/v1/memory/recall/capture",
             [state](const HttpRequest& request) { return bridge_recall_capture(state, request); });
  routes.add("POST", "/v1/memory/recall/meetings",
             [state](const HttpRequest& request) { return bridge_recall_meetings(state, request); });
}

}  // namespace tavrin::memory::infra::bridge
