// A stand-in for the Google API executor that the named operations call: each method answers from the
// test's script, and every call is recorded as {"method": "gmail users.messages list", "arguments": ...}.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "integrations/google/helper_operations.hpp"

namespace tavrin::integrations::google::test_support {

// The Gmail methods the operations call, as RecordingGoogle keys them.
inline constexpr const char* kMessagesList = "gmail users.messages list";
inline constexpr const char* kMessagesGet = "gmail users.messages get";
inline constexpr const char* kMessagesSend = "gmail users.messages send";
inline constexpr const char* kProfileGet = "gmail users getProfile";

struct RecordingGoogle {
  using Answer = std::function<Result<nlohmann::json>(const nlohmann::json& arguments)>;
  // Keyed by "<service> <resource>.<resource> <method>"; an unscripted method fails with "unscripted <key>".
  std::map<std::string, Answer> answers;
  std::vector<nlohmann::json> calls;

  void answer(const std::string& key, nlohmann::json value) {
    answers[key] = [value](const nlohmann::json&) -> Result<nlohmann::json> { return value; };
  }
  // The calls of one method, in order.
  std::vector<nlohmann::json> arguments_of(const std::string& key) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& call : calls)
      if (call["method"] == key) out.push_back(call["arguments"]);
    return out;
  }

  CallGoogleMethod caller() {
    return [this](std::string service, std::vector<std::string> resources, std::string method,
                  nlohmann::json arguments) -> Task<Result<nlohmann::json>> {
      std::string path;
      for (const std::string& resource : resources) path += (path.empty() ? "" : ".") + resource;
      const std::string key = service + " " + path + " " + method;
      calls.push_back(nlohmann::json{{"method", key}, {"arguments", arguments}});
      auto found = answers.find(key);
      if (found == answers.end()) co_return fail("unscripted " + key);
      co_return found->second(arguments);
    };
  }
};

// Runs one named operation of `run` to its outcome on the current thread.
inline std::optional<Result<nlohmann::json>> run_helper(
    Task<std::optional<Result<nlohmann::json>>> (*run)(const GoogleHelperServices&, std::string, nlohmann::json),
    const GoogleHelperServices& services, std::string name, nlohmann::json arguments) {
  return run_current_thread(run(services, std::move(name), std::move(arguments)));
}

}  // namespace tavrin::integrations::google::test_support
