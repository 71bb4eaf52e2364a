// The extraction worker modes of the main executable: each recognises its own flag among the arguments
// after the program path and answers an exit code, or nothing when the command line is not its mode.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tavrin::app {

std::optional<int> run_pdf_worker_mode(std::span<const std::string> args);
std::optional<int> run_html_worker_mode(std::span<const std::string> args);
std::optional<int> run_office_worker_mode(std::span<const std::string> args);
std::optional<int> run_media_worker_mode(std::span<const std::string> args);

// Exit codes shared by every worker process.
inline constexpr int kWorkerMalformed = 64;
inline constexpr int kWorkerIoFailure = 70;

}  // namespace tavrin::app
