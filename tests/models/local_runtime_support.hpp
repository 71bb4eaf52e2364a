// A profile with the fake llama.cpp server installed as the managed runtime: the supervisor host as the
// program's own executable, free loopback ports for the three servers and a folder where the fake
// records each launch (argv, working folder, environment) and each request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "model_supervisor/timings.hpp"
#include "models/local_endpoint.hpp"
#include "models/local_endpoint_support.hpp"
#include "models/policy_test_support.hpp"
#include "models/routing/launch.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/install/sources.hpp"
#include "support/run_program.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/loopback_port.hpp"

namespace tavrin::models::routing::policy_test {

using test::free_loopback_port;

using ::tavrin::test::eventually;

class LocalRuntimeProfile : public PolicyProfile {
 protected:
  // The archive digest of the runtime as a build that pins one would hold it to.
  static std::string runtime_digest() { return std::string(64, 'a'); }
  void SetUp() override {
    PolicyProfile::SetUp();
    data_root_ = root_ / "data" / "Tavrin";
    records_ = root_ / "records";
    std::filesystem::create_directories(records_);
    test_support::forget_local_endpoints();
    ports_ = {free_loopback_port(), free_loopback_port(), free_loopback_port()};
    env_.push_back(std::make_unique<test::ScopedEnv>("TAVRIN_CHAT_PORT", std::to_string(ports_[0])));
    env_.push_back(std::make_unique<test::ScopedEnv>("TAVRIN_EMBED_PORT", std::to_string(ports_[1])));
    env_.push_back(std::make_unique<test::ScopedEnv>("TAVRIN_ASR_PORT", std::to_string(ports_[2])));
    env_.push_back(std::make_unique<test::ScopedEnv>("FAKE_LLAMA_RECORD_DIR", records_.string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("FAKE_LLAMA_MODE_FILE", mode_file().string()));
    runtime_.start(2);  // once the variables are set
    use_timings(fast_timings());
  }
  void TearDown() override {
    if (state_) (void)run_current_thread(shutdown_routing(state_));
    state_.reset();
    runtime_.stop();
    env_.clear();
    PolicyProfile::TearDown();
  }

  // The servers' waits every test starts with: their children are looked at often.
  static model_supervisor::SupervisorTimings fast_timings() {
    model_supervisor::SupervisorTimings timings;
    timings.poll = std::chrono::milliseconds(5);
    return timings;
  }
  // A new routing state with these waits, in place of one on which nothing has started yet. The runtime
  // is held to a pinned archive digest, so that a receipt can match.
  void use_timings(model_supervisor::SupervisorTimings timings) {
    state_ = new_routing_state({.supervisor_program = test::built_program("tavrin_supervisor_host"),
                                .runtime_digest = runtime_digest(),
                                .timings = timings},
                               {}, runtime_.executor(), {}, {}, speech_);
  }
  // For the speech tests: the supervisor also waits only briefly between its speech server's readiness probes.
  void use_fast_speech_timings() {
    model_supervisor::SupervisorTimings timings = fast_timings();
    timings.asr_readiness_pause = std::chrono::milliseconds(5);
    use_timings(timings);
  }
  // The waits of the routing state.
  model_supervisor::SupervisorTimings timings() { return state_->lock_blocking()->launch.timings; }

  // Sets `name` in the environment the servers are started with, for the rest of the test, before any
  // server has started: the runtime's threads end around the change (a new routing state with the same
  // waits follows), and the variable goes back in TearDown once they have ended again.
  void set_server_environment(const char* name, const std::string& value) {
    const model_supervisor::SupervisorTimings kept = timings();
    (void)run_current_thread(shutdown_routing(state_));
    state_.reset();
    runtime_.stop();
    env_.push_back(std::make_unique<test::ScopedEnv>(name, value, test::OtherThreads::fail));
    runtime_.start(2);
    use_timings(kept);
  }

  // The modes ("crash", …) of the servers started from now on; none: a plain server. The fake reads them
  // from a file at its start, so no thread of the test's sees its environment change.
  void set_server_mode(const std::optional<std::string>& modes) const {
    if (modes) {
      std::ofstream(mode_file(), std::ios::trunc) << *modes << "\n";
    } else {
      std::filesystem::remove(mode_file());
    }
  }
  std::filesystem::path mode_file() const { return records_ / "modes"; }

  std::filesystem::path runtime_path() const { return data_root_ / "llama" / std::string(kLlamaServerFileName); }

  // The fake as the managed runtime, verified unless asked otherwise.
  void install_runtime(bool receipt = true, std::string_view build = kPinnedRuntimeBuild) const {
    std::filesystem::create_directories(runtime_path().parent_path());
    std::filesystem::remove(runtime_path());
    std::filesystem::create_symlink(test::built_program("fake_llama_server"), runtime_path());
    const auto receipt_path = runtime_path().parent_path() / std::string(kRuntimeReceiptFileName);
    std::filesystem::remove(receipt_path);
    if (receipt) std::ofstream(receipt_path) << runtime_digest();
    std::ofstream(runtime_path().parent_path() / std::string(kRuntimeVersionFileName)) << build;
  }

  static void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "gguf";
  }

  // The fake's record of its launch on `port`, once written whole (a loaded machine may show it half
  // written).
  nlohmann::json launch_record(std::uint16_t port) const {
    const auto path = records_ / ("launch-" + std::to_string(port) + ".json");
    nlohmann::json record;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(path);
      record = nlohmann::json::parse(in, nullptr, false);
      return record.is_object();
    })) << path;
    return record;
  }

  std::filesystem::path data_root_;
  std::filesystem::path records_;
  std::vector<std::uint16_t> ports_;  // chat, embed, asr
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  Runtime runtime_;  // the routing state's executor
  // The application's speech record, kept across the routing states a test makes.
  std::shared_ptr<asr::SpeechState> speech_ = std::make_shared<asr::SpeechState>();
  SharedRoutingState state_;
};

}  // namespace tavrin::models::routing::policy_test
