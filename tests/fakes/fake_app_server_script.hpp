// Starting the scripted fake app-server (tests/fakes/fake_app_server.cpp) from a test.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavrin::test {

std::filesystem::path fake_app_server_program();

// Writes `script` into `folder` and answers the environment that makes the fake follow it and log what it
// reads into `folder`/received.log.
std::map<std::string, std::string> fake_app_server_environment(const std::filesystem::path& folder,
                                                               const nlohmann::json& script);

// Starts the fake with piped standard input and output.
Result<platform::ChildProcess> start_fake_app_server(const std::filesystem::path& folder, const nlohmann::json& script);

// The lines the fake has read so far.
std::vector<std::string> fake_app_server_received(const std::filesystem::path& folder);

}  // namespace tavrin::test
