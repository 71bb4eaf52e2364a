// The run of a memory benchmark: the account's data folders inside the bench folder (the encrypted
// indexes key themselves from a device key there), the engine and vec0 in place, the benchmarks run
// with `reporter`, and the folder removed however the run ends.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "bench_folder.hpp"
#include "database/engine/engine.hpp"
#include "database/vec.hpp"
#include "platform/account_context.hpp"

namespace tavrin::bench {

inline int run_memory_bench(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  // A fixture that cannot be made ends the run; its folder goes with it.
  std::set_terminate([] {
    std::error_code ec;
    std::filesystem::remove_all(bench_folder(), ec);
    std::abort();
  });
  setenv("XDG_DATA_HOME", (bench_folder() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (bench_folder() / "config").c_str(), 1);
  (void)platform::set_account_context("bench");
  if (auto engine = database::engine::initialize_engine(); !engine) {
    std::fprintf(stderr, "%s\n", engine.error().what().c_str());
    return 1;
  }
  if (auto vec = database::register_vec_extension(); !vec) {
    std::fprintf(stderr, "%s\n", vec.error().what().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_folder(), ec);
  return 0;
}

}  // namespace tavrin::bench
