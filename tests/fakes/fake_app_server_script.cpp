#include "fakes/fake_app_server_script.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/run_program.hpp"

extern char** environ;

namespace tavrin::test {

std::filesystem::path fake_app_server_program() { return built_program("fake_app_server"); }

std::map<std::string, std::string> fake_app_server_environment(const std::filesystem::path& folder,
                                                               const nlohmann::json& script) {
  std::filesystem::create_directories(folder);
  const auto script_path = folder / "script.json";
  std::ofstream(script_path) << script.dump();
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  env["FAKE_APP_SERVER_SCRIPT"] = script_path.string();
  env["FAKE_APP_SERVER_LOG"] = (folder / "received.log").string();
  return env;
}

Result<platform::ChildProcess> start_fake_app_server(const std::filesystem::path& folder, const nlohmann::json& script) {
  platform::ProcessOptions options{.program = fake_app_server_program()};
  options.env = fake_app_server_environment(folder, script);
  options.stdin_mode = options.stdout_mode = platform::Stdio::pipe;
  return platform::spawn_process(options);
}

std::vector<std::string> fake_app_server_received(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  std::ifstream in(folder / "received.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tavrin::test
