// A signed-out start of the desktop program in private folders, reporting to a loopback ingestion fake,
// with the flush interval shortened so that events leave as soon as they are captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_posthog.hpp"
#include "platform/process.hpp"

namespace tavrin::e2e {

class PosthogDriveTest : public ::testing::Test {
 protected:
  explicit PosthogDriveTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    auto root = make_private_root(name_);
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    err_ = root_ / "desktop.err";
    env_ = desktop_environment(root_, std::nullopt);
    for (const auto& [name, value] : posthog_.environment()) env_[name] = value;
    auto timings = nlohmann::json::parse(env_.contains("TAVRIN_TIMINGS") ? env_["TAVRIN_TIMINGS"] : "{}", nullptr, false);
    if (!timings.is_object()) timings = nlohmann::json::object();
    timings["analytics_flush_interval_ms"] = 20;
    env_["TAVRIN_TIMINGS"] = timings.dump();
  }
  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(err_).value_or("") << "\n";
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  void start() {
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  nlohmann::json state_file() {
    return nlohmann::json::parse(
        read_file(root_ / "data" / "com.tavrin.desktop" / "analytics.json").value_or("null"), nullptr, false);
  }

  std::string name_;
  test::FakePosthog posthog_;
  std::filesystem::path root_;
  std::filesystem::path err_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
};

}  // namespace tavrin::e2e
