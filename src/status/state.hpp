// The status report's state: the collaborators it takes (clocks, timings, the facts of later subsystems,
// the cells it judges, the preflight's sources) and what it keeps from one report to the next (one run
// of each guarded probe at a time, the cached probes' answers, the endpoint answers, the error
// confirmations, the storage checks' leftovers). Start-up makes the program's and the application holds
// it; a test makes its own.
//
//   auto state = std::make_shared<StatusState>(StatusServices{.clock = clock, .timings = timings});
//   Result<SystemStatus> report = co_await build_system_status_report(app, state);
#pragma once

#include <atomic>
#include <memory>

#include "core/clock.hpp"
#include "status/items.hpp"
#include "status/local_probes.hpp"
#include "status/network_probes.hpp"
#include "status/preflight.hpp"
#include "status/report.hpp"
#include "status/runners.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::status {

// The process's registry of cells as a shared pointer that owns nothing.
std::shared_ptr<StatusCells> shared_status_cells();

struct StatusServices {
  std::shared_ptr<const Clock> clock = shared_real_clock();
  StatusTimings timings{};
  StatusFactSources sources{};
  std::shared_ptr<StatusCells> cells = shared_status_cells();
  PreflightSources preflight = default_preflight_sources();
  // Where a report's probes run, which may outlive the report: the application's executor. Empty: the
  // pool of the report's caller.
  Executor executor;
  // The app database whose chats say which models are in use; none: "the app database is not open".
  database::app::AppDatabaseSource database{};
  // What the probes' clients trust of the extra CA file: the process's record.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};

struct StatusState {
  explicit StatusState(StatusServices given);

  // Constant after construction.
  const StatusServices services;

  // In-flight flags of the guarded probes.
  std::atomic<bool> profile_storage_running{false};
  std::atomic<bool> app_db_check_running{false};
  std::atomic<bool> timeline_db_check_running{false};
  std::atomic<bool> autostart_running{false};
  std::atomic<bool> mcp_registration_running{false};

  StorageLocation profile_storage;
  StorageLocation chats_storage;
  ProbeCache<Result<StatusPreflight>> preflight;
  ProbeCache<StorageCheckResult> chats_storage_check;
  ProbeCache<WorkflowCorpusScan> workflow_corpus;
  ProbeCache<VaultLayoutReport> vault_layout;
  ProbeCache<CuaProbeResult> ui_automation;
  ProbeCache<OcrProbeResult> ocr;
  // The probes' HTTP clients, shared with the endpoint cache.
  const std::shared_ptr<ProbeClients> clients;
  EndpointCache endpoints;
  IssueConfirmations confirmations;
};

}  // namespace tavrin::status
