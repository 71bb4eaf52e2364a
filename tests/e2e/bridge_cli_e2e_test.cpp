// tavrin-bridge as a person at a terminal uses it against the running program: a 2 MB attachment passed
// from a file and from standard input, the command list, and a stop by signal that quits the way the
// tray's Exit does, so that the next call finds no program rather than a dead address.
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A mono 16-bit 16 kHz WAV file of `data_bytes` bytes of samples (a saw tooth).
std::string wav_file(std::uint32_t data_bytes) {
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
  };
  std::string wav = "RIFF" + le(36 + data_bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                    le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data_bytes, 4);
  for (std::uint32_t i = 0; i < data_bytes; ++i) wav.push_back(static_cast<char>(i % 251));
  return wav;
}

// The save_attachment arguments that store `bytes` as attachment `id` of thread chat-1.
json save_request(const std::string& id, const std::string& bytes) {
  return {{"__request",
           {{"headers", {{"thread-id", "chat-1"}, {"id", id}, {"filename", "voice note.wav"}}},
            {"body", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))}}}};
}

class BridgeCommandLine : public SignedInDesktopTest {
 protected:
  BridgeCommandLine() : SignedInDesktopTest("bridge-cli-e2e") {}

  test::ProgramRun run_bridge(const std::vector<std::string>& args, const std::string& input = {}) {
    return test::run_program(test::built_program("tavrin-bridge"), args,
                             {{"XDG_RUNTIME_DIR", (root_ / "run").string()}}, input);
  }
};

TEST_F(BridgeCommandLine, SavesATwoMegabyteWavFromAFileAndFromStandardInput) {
  const std::string wav = wav_file(2 * 1024 * 1024);
  const fs::path args_file = root_ / "save.json";
  std::ofstream(args_file, std::ios::binary) << save_request("from-file", wav).dump();
  ASSERT_GT(fs::file_size(args_file), 2'500'000u) << "far past what one command-line argument may hold";

  struct Case {
    std::string id;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"from-file", {"save_attachment", "@" + args_file.string()}, ""},
      {"from-stdin", {"save_attachment", "-"}, save_request("from-stdin", wav).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto run = run_bridge(c.args, c.input);
    ASSERT_EQ(run.status, 0u) << run.out << run.err;
    const json answer = json::parse(run.out);
    const fs::path saved = answer["result"].get<std::string>();
    EXPECT_EQ(saved, profile() / "chats" / "chat-1" / "attachments" / (c.id + ".wav"));
    auto stored = read_file(saved);
    ASSERT_TRUE(stored) << stored.error().what();
    EXPECT_TRUE(*stored == wav) << "the saved file differs from the one sent";
  }
}

TEST_F(BridgeCommandLine, ListsEveryCommandOnceWithWhetherItIsBuilt) {
  auto run = run_bridge({"--commands"});
  ASSERT_EQ(run.status, 0u) << run.err;
  const std::regex line(R"(([a-z0-9_:|]+) +(built|not available)(?: +(\S.*))?)");
  std::istringstream lines(run.out);
  std::map<std::string, std::string> listed, arguments;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_TRUE(listed.emplace(match[1], match[2]).second) << "listed twice: " << match[1];
    arguments[match[1]] = match[3];
  }
  EXPECT_GT(listed.size(), 300u);
  EXPECT_EQ(listed["save_attachment"], "built");
  EXPECT_EQ(listed["get_window_zoom"], "built");
  // Each command shows its arguments.
  EXPECT_EQ(arguments["get_window_zoom"], "");
  EXPECT_NE(arguments["send_message"].find("threadId"), std::string::npos) << arguments["send_message"];
}

// Started signed in, stopped by a signal rather than from the tray.
class DesktopSignal : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto root = make_private_root("signal-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    auto child = start_desktop_program(root_, desktop_environment(root_, std::nullopt), root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(root_ / "desktop.err").value_or("") << "\n";
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_P(DesktopSignal, QuitsAsTheTraysExitDoesAndLeavesNoBridgeFile) {
  const int signal = GetParam();
  const fs::path bridge_file = root_ / "run" / "Tavrin" / "bridge.json";
  ASSERT_TRUE(fs::exists(bridge_file));

  ASSERT_TRUE(desktop_->kill(signal));
  // A closing terminal hangs up twice (to its foreground, and the shell to its jobs): still one orderly quit.
  if (signal == SIGHUP) {
    ASSERT_TRUE(desktop_->kill(signal));
  }
  auto status = desktop_->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the program did not end";
  desktop_.reset();
  EXPECT_EQ(*status, 0u) << "an orderly quit ends with code 0, not by the signal";
  EXPECT_FALSE(fs::exists(bridge_file));
  const std::string said = read_file(root_ / "desktop.err").value_or("");
  EXPECT_NE(said.find(std::string("[platform] SIG") + ::sigabbrev_np(signal) + " received: quitting"),
            std::string::npos)
      << said;

  auto next = test::run_program(test::built_program("tavrin-bridge"), {"get_window_zoom"},
                                {{"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  EXPECT_EQ(next.status, 3u);
  EXPECT_EQ(next.err,
            "tavrin-bridge: no desktop program is running\n  start it with Tavrin (scripts/run in a checkout), then try "
            "again\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, DesktopSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + ::sigabbrev_np(info.param); });

}  // namespace
}  // namespace tavrin::e2e
