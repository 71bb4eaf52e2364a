// The pinned agent runtime as scripts/setup unpacks it into .deps/, started for a test, and small
// helpers the runtime-host tests share.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"

namespace tavrin::codex::test_support {

// The npm package scripts/setup takes the pinned agent runtime from.
inline constexpr const char* kPinnedRuntimeNpmPackage = "@openai/codex@0.165.0-linux-x64";

// The unpacked package folder (holding codex-package.json), or why it is not there.
Result<std::filesystem::path> pinned_runtime_package();
// The runtime executable inside that folder.
std::filesystem::path pinned_runtime_executable(const std::filesystem::path& package);

// Every variable of this process plus what a test runtime needs: its home, a router key, and proxies at a
// closed loopback port so nothing it tries reaches beyond this machine.
std::map<std::string, std::string> runtime_test_environment(const std::filesystem::path& home);

class RuntimeSession {
 public:
  explicit RuntimeSession(platform::ChildProcess child) : child_(std::move(child)) {}
  // Writes one line to the runtime and answers the first line it prints that carries an "id".
  Result<std::string> request_line(const std::string& line);

 private:
  platform::ChildProcess child_;
  std::string pending_;
};

Result<RuntimeSession> start_pinned_runtime(const std::filesystem::path& package, const std::filesystem::path& home);

using test::read_line;

}  // namespace tavrin::codex::test_support
