// Exporting a 500-step workflow as a .tavrinworkflow bundle and importing it again, beside Debian's
// `zip -6` and `unzip` packing and unpacking the same three files, in one run. Each row reports its p50
// and p99 in microseconds; the closing line gives the bundle round trip's time over the zip tools'.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/bundle/bundle_import.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/workflow_model.hpp"
#include "cua/workflows.hpp"
#include "percentiles.hpp"
#include "platform/account_context.hpp"
#include "ratio_reporter.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int kSteps = 500;
constexpr const char* kName = "bench-bundle";

// A signed-in profile in the bench folder holding the 500-step workflow; answers the bundle's files
// unpacked once, for the zip tools.
fs::path prepare() {
  static fs::path unpacked = [] {
    ::setenv("XDG_DATA_HOME", (bench_folder() / "data").c_str(), 1);
    if (!platform::set_account_context("bench-user")) throw std::runtime_error("no account context");
    cua::ReplayWorkflow workflow;
    workflow.name = kName;
    std::string steps;
    for (int i = 0; i < kSteps; ++i) {
      cua::ReplayStep step;
      step.action_type = i % 5 == 0 ? "click" : "type";
      step.app = i % 2 == 0 ? "mousepad" : "gnome-calculator";
      step.hint = "Step " + std::to_string(i + 1) + ": enter the value of line " + std::to_string(i);
      if (step.action_type == "type") step.typed_text = "value " + std::to_string(i * 37) + " for the ledger row";
      step.selector = cua::ElementSelector{.role = "text", .label = "Field " + std::to_string(i)};
      workflow.steps.push_back(std::move(step));
      steps += std::to_string(i + 1) + ". " + workflow.steps.back().hint + "\n";
    }
    auto made = cua::library::create_workflow_folder(kName, steps, workflow, std::nullopt);
    if (!made) throw std::runtime_error(made.error().what());
    const fs::path bundle = bench_folder() / "once.tavrinworkflow";
    auto exported = cua::export_skill_bundle(kName, bundle, {});
    if (!exported) throw std::runtime_error(exported.error().what());
    const fs::path files = bench_folder() / "files";
    if (Status unpacked_ok = cua::unpack_workflow_bundle(bundle, files); !unpacked_ok) {
      throw std::runtime_error(unpacked_ok.error().what());
    }
    return files;
  }();
  return unpacked;
}

void run_tool(std::vector<std::string> args, const fs::path& in) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, in.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

void report(benchmark::State& state, std::vector<double> micros) {
  const bench::Percentiles p = bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

void BM_BundleExportImport(benchmark::State& state) {
  prepare();
  const fs::path bundle = bench_folder() / "round.tavrinworkflow";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    auto exported = cua::export_skill_bundle(kName, bundle, {});
    auto imported = exported ? cua::import_workflow_package(bundle) : Result<cua::ImportedWorkflow>(std::unexpected(exported.error()));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (!imported) {
      state.SkipWithError(imported.error().what().c_str());
      break;
    }
    state.PauseTiming();
    (void)cua::remove_workflow_folder(imported->stem);
    state.ResumeTiming();
  }
  report(state, std::move(micros));
}

void BM_ZipUnzip(benchmark::State& state) {
  const fs::path files = prepare();
  const fs::path archive = bench_folder() / "round.zip";
  const fs::path out = bench_folder() / "unzipped";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    fs::remove(archive);
    run_tool({"zip", "-6", "-q", "-X", archive.string(), ".tavrin/manifest.json", ".tavrin/workflow.json", "SKILL.md"},
             files);
    run_tool({"unzip", "-q", "-o", archive.string(), "-d", out.string()}, files);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
  }
  report(state, std::move(micros));
}

}  // namespace

BENCHMARK(BM_BundleExportImport)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZipUnzip)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_BundleExportImport", "BM_ZipUnzip", [](double ratio) {
    std::printf("bundle export and import of %d steps: %.2f x_zip_unzip\n", kSteps, ratio);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
