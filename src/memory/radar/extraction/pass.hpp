// One to-do extraction pass: expire and prune, select the new and changed cached threads and events of
// the switched-on Google services (at most 40 of each), skip what the rules spare the model, ask the
// model about the rest three at a time until the run budget runs out, store each outcome in its own
// transaction, and record the pass in radar_meta. No transaction is held across a model call; every one
// checks the account epochs before it begins and before it commits.
//
//   auto summary = co_await extract_radar_todos(services, model, std::chrono::minutes(10), epochs_now);
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/radar/account_epochs.hpp"
#include "memory/radar/extraction/model_call.hpp"
#include "memory/radar/extraction/run.hpp"
#include "memory/radar/todos/effects.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::radar::extraction {

inline constexpr std::size_t kSourcesInFlight = 3;
inline constexpr std::size_t kMaxSourcesPerKind = 40;

// "radar to-do extraction stopped at its N-second run budget", N the budget's whole seconds, at least 1.
[[nodiscard]] std::string budget_message(std::chrono::milliseconds budget);

struct ExtractionPassServices {
  database::vault::Db db;
  std::filesystem::path raw_log_dir;
  // Where "radar:todos-changed" goes; none: nowhere.
  std::optional<platform::framework::AppHandle> app;
  todos::AnalyticsSink analytics;
  // (Gmail on, Calendar on) in the Radar workspace; empty: both on.
  std::function<Task<std::array<bool, 2>>()> sources_enabled;
  // The account epochs now; empty: 0 and 0, never moving.
  std::function<AccountEpochs()> epochs;
  // Empty: the system's.
  std::shared_ptr<const tavrin::Clock> clock;
  // The per-source model call; its learning profile, when empty, the pass's own lookup.
  TodoModelServices model;
  // Completes once `remaining` has passed; empty: the runtime's timer.
  std::function<Task<void>(std::chrono::milliseconds remaining)> wait_budget;
};

[[nodiscard]] Task<Result<ExtractionSummary>> extract_radar_todos(ExtractionPassServices services, std::string model,
                                                                  std::chrono::milliseconds budget,
                                                                  AccountEpochs epochs);

// The program's pass over the memory index at `vault_root`: the in-process model road, the raw log of
// `vault_root`, events to `app`, the process analytics, and `budget` for every run.
[[nodiscard]] ExtractionPass program_extraction_pass(platform::framework::AppHandle app, database::vault::Db db,
                                                     const std::filesystem::path& vault_root,
                                                     std::function<Task<std::array<bool, 2>>()> sources_enabled,
                                                     ExtractionTimings timings = {});

}  // namespace tavrin::memory::radar::extraction
