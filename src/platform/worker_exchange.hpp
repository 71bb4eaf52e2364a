// The launcher side of an extraction worker: a fresh instance of a program started in a worker mode
// gets the input on its standard input, and its standard output is collected while it is watched for
// time, memory and output size. Every failure becomes one error text that starts with the kind's label.
// It blocks the calling thread for up to the worker's time limit.
//
//   auto output = run_extraction_worker(spec, executable, bytes, {});  // {exit code, text} or the error
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::platform {

// One kind of extraction work.
struct ExtractionWorkerSpec {
  std::string label;      // "PDF", "HTML", "Office", "Media": starts every message of the exchange
  std::string mode_flag;  // the child's first argument
  uint64_t output_limit = 0;
  // The kind's reading of the exit status: an error text, or nothing when the status is accepted.
  std::function<std::optional<std::string>(uint32_t)> failure;
  // The output is bytes (an image), not text: it is not checked for UTF-8.
  bool binary_output = false;
};

struct WorkerOutput {
  uint32_t exit_code = 0;
  std::string text;
};

// The child's environment is empty but for the two Windows variables where they exist. Errors carry the
// exchange's text alone (no context chain).
[[nodiscard]] Result<WorkerOutput> run_extraction_worker(const ExtractionWorkerSpec& spec,
                                                         const std::filesystem::path& executable,
                                                         std::string_view input,
                                                         const std::vector<std::string>& further_args,
                                                         const WorkerWatchLimits& limits = {});

// "exit code: 65", or for a crash status "exit code: 0x80000009".
std::string worker_exit_code_text(uint32_t exit_code);
// "<label> extraction worker terminated unexpectedly (exit code: …)".
std::string worker_terminated_text(std::string_view label, uint32_t exit_code);

}  // namespace tavrin::platform
