// `gmail.+watch`: a baseline listing of the mailbox, then a listing every poll interval until one holds an
// id no listing of this call held (answered with those messages' summaries) or the window closes
// ({"count":0,"messages":[],"timedOut":true}). It only reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/google/helper_operations.hpp"

namespace tavrin::integrations::google {

struct GmailWatchSettings {
  std::uint64_t poll_interval_secs = 5;  // at least 1
  std::uint64_t timeout_secs = 30;       // at least the poll interval
  std::uint32_t page_size = 10;          // at most 50
  std::optional<std::string> query;
  std::optional<std::string> label_ids;
};

GmailWatchSettings gmail_watch_settings(const nlohmann::json& arguments);

// Whole seconds as a duration of the monotonic clock, the largest one for counts it cannot hold.
std::chrono::steady_clock::duration saturating_seconds(std::uint64_t seconds);

Task<HelperOutcome> run_gmail_watch(const GoogleHelperServices& services, nlohmann::json arguments);

}  // namespace tavrin::integrations::google
