#include "memory/infra/bridge/log_routes.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::infra::bridge {

using nlohmann::json;

namespace {

// The event time text: UTC, 'Z', and a fraction only as long as the instant needs.
std::string event_time_text(std::int64_t ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t sub = ((ns % kSecond) + kSecond) % kSecond;
  const int digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1'000 == 0 ? 6 : 9;
  return format_rfc3339_ns(ns, digits);
}

// The event as the raw-log line holds it, its keys re-ordered by the answer's writer.
json event_json(const LogEvent& event) {
  json value = parse_json(log_event_line(event)).value_or(json::object());
  return value;
}

struct IngestReq {
  std::string source;
  std::string text;
  std::optional<std::string> ts;
  std::optional<std::string> channel;
  std::optional<std::string> actor;
  std::string kind;
  std::optional<std::string> ref;
  std::optional<std::string> meta_json;
};

Result<IngestReq> read_ingest(const json& body) {
  IngestReq req;
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> source, optional_string(body, "source", /*null_allowed=*/false));
  req.source = source.value_or("agent");
  const bool has_text = body.contains("text");
  const bool has_content = body.contains("content");
  if (has_text && has_content) return fail(duplicate_field("text"));
  if (!has_text && !has_content) return fail(missing_field("text"));
  TAVRIN_ASSIGN_OR_RETURN(req.text, required_string(body, has_content ? "content" : "text"));
  for (auto [key, field] : {std::pair{"ts", &req.ts}, std::pair{"channel", &req.channel},
                            std::pair{"actor", &req.actor}, std::pair{"ref", &req.ref}}) {
    TAVRIN_ASSIGN_OR_RETURN(*field, optional_string(body, key));
  }
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> kind, optional_string(body, "kind"));
  req.kind = kind.value_or("message");
  if (auto meta = body.find("meta"); meta != body.end() && !meta->is_null()) req.meta_json = meta->dump();
  return req;
}

struct LogGetReq {
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> sources;
  std::vector<std::string> actors;
  std::vector<std::string> kinds;
};

Result<LogGetReq> read_log_get(const json& body) {
  LogGetReq req;
  for (auto [key, field] : {std::pair{"since", &req.since}, std::pair{"until", &req.until}}) {
    TAVRIN_ASSIGN_OR_RETURN(*field, optional_string(body, key));
  }
  TAVRIN_ASSIGN_OR_RETURN(req.limit, optional_unsigned(body, "limit"));
  for (auto [key, field] :
       {std::pair{"sources", &req.sources}, std::pair{"actors", &req.actors}, std::pair{"kinds", &req.kinds}}) {
    TAVRIN_ASSIGN_OR_RETURN(*field, string_list(body, key));
  }
  return req;
}

// A window bound in nanoseconds. Events are held in nanoseconds (years 1678 to 2261); a bound outside
// that span, such as 9999-12-31 for "everything", lies after (or before) every event, so the nearest
// end of the span stands in for it and orders against each event as the bound itself would.
Result<std::int64_t> window_bound_ns(std::string_view text) {
  Result<std::int64_t> ns = parse_bridge_time_ns(text);
  if (ns) return ns;
  std::string with_t(text);
  if (with_t.size() > 10 && with_t[10] == ' ') with_t[10] = 'T';
  TAVRIN_ASSIGN_OR_RETURN(const std::int64_t ms, parse_rfc3339_ms(with_t));
  return ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Task<HttpResponse> bridge_ingest(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto req = read_ingest(*body);
  if (!req) co_return record_refusal(req.error());
  if (trim_unicode_space(req->text).empty()) co_return HttpResponse::empty(400);

  std::int64_t ts = state->time.now_ms() * 1'000'000;
  if (req->ts) {
    if (Result<std::int64_t> given = parse_bridge_time_ns(*req->ts)) ts = *given;
  }
  LogEvent event{
      .ts_ns = ts,
      .source = std::move(req->source),
      .channel = std::move(req->channel),
      .actor = std::move(req->actor),
      .kind = std::move(req->kind),
      .text = std::move(req->text),
      .ref = std::move(req->ref),
      .meta_json = std::move(req->meta_json),
  };
  if (Status appended = append_log_event(state->raw_log_dir, event); !appended) co_return HttpResponse::empty(500);
  json answer = json::object();
  answer["ok"] = true;
  answer["ts"] = event_time_text(ts);
  co_return json_answer(answer);
}

Task<HttpResponse> bridge_log_get(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto req = read_log_get(*body);
  if (!req) co_return record_refusal(req.error());

  const std::uint64_t limit =
      std::clamp<std::uint64_t>(req->limit.value_or(kDefaultLogLimit), 1, kMaxLogLimit);
  std::optional<std::int64_t> since;
  if (req->since) {
    Result<std::int64_t> parsed = window_bound_ns(*req->since);
    if (!parsed) co_return HttpResponse::empty(400);
    since = *parsed;
  }
  std::int64_t until = state->time.now_ms() * 1'000'000;
  if (req->until) {
    Result<std::int64_t> parsed = window_bound_ns(*req->until);
    if (!parsed) co_return HttpResponse::empty(400);
    until = *parsed;
  }

  Result<std::vector<LogEvent>> events = read_log_events(state->raw_log_dir);
  if (!events) co_return HttpResponse::empty(500);
  std::vector<LogEvent> kept;
  for (LogEvent& event : *events) {
    if (since && event.ts_ns <= *since) continue;
    if (event.ts_ns > until) continue;
    if (!listed(req->sources, event.source) || !listed(req->actors, event.actor.value_or("")) ||
        !listed(req->kinds, event.kind)) {
      continue;
    }
    kept.push_back(std::move(event));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const LogEvent& a, const LogEvent& b) { return a.ts_ns < b.ts_ns; });
  const bool truncated = kept.size() > limit;
  if (truncated) kept.resize(limit);

  json answer = json::object();
  answer["events"] = json::array();
  for (const LogEvent& event : kept) answer["events"].push_back(event_json(event));
  answer["next_cursor"] = kept.empty() ? json(nullptr) : json(event_time_text(kept.back().ts_ns));
  answer["truncated"] = truncated;
  co_return json_answer(answer);
}

void add_log_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  routes.add("POST", "/v1/memory/ingest",
             [state](const HttpRequest& request) { return bridge_ingest(state, request); });
  routes.add("POST", "/v1/memory/log/get",
             [state](const HttpRequest& request) { return bridge_log_get(state, request); });
}

}  // namespace tavrin::memory::infra::bridge
