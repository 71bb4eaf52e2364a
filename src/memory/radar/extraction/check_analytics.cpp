#include "memory/radar/extraction/check_analytics.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::set<std::string, std::less<>> tokens_of(std::string_view text) {
  std::set<std::string, std::less<>> tokens;
  std::string token;
  for (char c : text) {
    if (ascii_alnum(c)) {
      token += c;
    } else if (!token.empty()) {
      tokens.insert(std::move(token));
      token.clear();
    }
  }
  if (!token.empty()) tokens.insert(std::move(token));
  return tokens;
}

}  // namespace

std::string_view radar_failure_type(std::string_view error) {
  const std::string text = unicode_lowercase(error, true);
  const auto tokens = tokens_of(text);
  auto contains = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  auto token = [&](std::string_view word) { return tokens.contains(word); };
  if (contains("account changed")) return "account_changed";
  if (token("429") || token("quota") || contains("rate limit") || contains("too many requests")) return "rate_limit";
  if (token("401") || token("403") || token("unauthorized") || token("forbidden") || contains("permission") ||
      contains("invalid_grant") || contains("revoked")) {
    return "permission";
  }
  if (contains("timeout") || contains("timed out") || contains("budget")) return "timeout";
  if (contains("no google")) return "not_connected";
  if (contains("parse") || token("json")) return "parse";
  if (token("network") || token("connect") || token("connection") || token("dns") || contains("error sending request")) {
    return "network";
  }
  if (contains("cancel")) return "cancelled";
  return "unknown";
}

void capture_radar_check_completed(const todos::RadarOperationAnalytics& analytics, MonotonicTime started,
                                   MonotonicTime now, std::string_view stage, std::string_view trigger,
                                   std::string_view outcome, const std::optional<std::string>& error,
                                   const nlohmann::json& extra) {
  if (!analytics.sink) return;
  nlohmann::json properties = extra.is_object() ? extra : nlohmann::json::object();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now - started, MonotonicTime::duration{}));
  properties["stage"] = stage;
  properties["trigger"] = trigger;
  properties["outcome"] = outcome;
  properties["duration_ms"] = static_cast<std::uint64_t>(elapsed.count());
  properties["failure_type"] = error ? nlohmann::json(radar_failure_type(*error)) : nlohmann::json(nullptr);
  properties["operation_id"] = analytics.operation_id;
  properties["actor"] = analytics.actor;
  analytics.sink("radar_check_completed", std::move(properties));
}

void capture_radar_sync_stage(const todos::RadarOperationAnalytics& analytics, MonotonicTime started,
                              MonotonicTime now, std::string_view trigger, const Result<RadarSyncReport>& report) {
  if (!report) {
    capture_radar_check_completed(analytics, started, now, "sync", trigger, "failure", report.error().what(),
                                  nlohmann::json::object());
    return;
  }
  if (report->ok && report->services.empty()) return;
  bool any_synced = false;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  for (const RadarServiceResult& service : report->services) {
    any_synced = any_synced || service.ok;
    added += service.added;
    updated += service.updated;
  }
  const std::string_view outcome = report->ok ? "success" : any_synced ? "partial" : "failure";
  nlohmann::json extra = nlohmann::json::object();
  extra["added"] = added;
  extra["updated"] = updated;
  capture_radar_check_completed(analytics, started, now, "sync", trigger, outcome, report->error, extra);
}

}  // namespace tavrin::memory::radar::extraction
