// A settings feedback report as the interface's dialog sends it to feedback_submit.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::e2e {

inline nlohmann::json settings_feedback_report(const std::string& description) {
  using nlohmann::json;
  return {{"schema_version", 1},
          {"submission_id", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
          {"source", "settings"},
          {"description", description},
          {"captured_at", "2026-03-04T05:06:07.089Z"},
          {"diagnostics",
           {{"app_version", "1"},
            {"os", "linux"},
            {"os_version", "6.1.0"},
            {"architecture", "x86_64"},
            {"components", json::array()},
            {"recent_errors", json::array()},
            {"collection_errors", json::array()},
            {"truncated", false}}}};
}

}  // namespace tavrin::e2e
