#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::app {
namespace {

using test::built_program;
using test::run_program;

struct ModeCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> profile_key;  // TAVRIN_PROFILE_KEY; unset when absent
  uint32_t status;
  std::string err;  // standard error must contain this
  std::string out = {};  // standard output must contain this; empty: standard output stays empty
};

class EntryModes : public testing::TestWithParam<ModeCase> {};

TEST_P(EntryModes, AnswersWithItsTextAndExitCode) {
  const ModeCase& c = GetParam();
  auto run = run_program(built_program("Tavrin"), c.args, {{"TAVRIN_PROFILE_KEY", c.profile_key}});
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  if (c.out.empty()) {
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
}

const std::string k129(129, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryModes,
    testing::Values(
        ModeCase{"read_log_refused", {"read-log", "f.enc"}, {}, 2, "read-log is available only in debug builds\n"},
        ModeCase{"read_log_alone", {"read-log"}, {}, 2, "Usage: Tavrin read-log <encrypted-file>\n"},
        ModeCase{"read_log_two", {"read-log", "a", "b"}, {}, 2, "Usage: Tavrin read-log <encrypted-file>\n"},
        ModeCase{"eval_fixture", {"--print-agent-eval-fixture", "x"}, {}, 2,
                 "--print-agent-eval-fixture is available only in debug builds\n"},
        ModeCase{"custom_mcp_empty_name", {"custom-mcp", ""}, "ok", 2, "Usage: Tavrin custom-mcp <server-name>\n"},
        ModeCase{"custom_mcp_no_name", {"custom-mcp"}, {}, 2, "Usage: Tavrin custom-mcp <server-name>\n"},
        ModeCase{"mcp_without_account", {"mcp"}, {}, 1,
                 "Account context unavailable: Missing account context for child process\n"},
        ModeCase{"mcp_long_account", {"mcp"}, k129, 1,
                 "Account context unavailable: The account service returned an invalid user ID\n"},
        ModeCase{"mcp_dotted_account", {"mcp"}, "user.1", 1,
                 "Account context unavailable: The account service returned an invalid user ID\n"},
        ModeCase{"mcp_with_account", {"mcp", "ignored"}, "user_1-A", 0, ""},
        ModeCase{"custom_mcp_relay_fails", {"custom-mcp", "server"}, "u1", 1,
                 "Custom MCP connection failed. Check the saved server configuration.\n"},
        ModeCase{"cua_record_no_account", {"--cua-record", "--name"}, {}, 1, "Account context unavailable: "},
        ModeCase{"runtime_guard_few_args", {"--tavrin-runtime-guard", "mcp", "x"}, {}, 2, ""},
        ModeCase{"pdf_malformed_bare", {"--extract-pdf"}, {}, 64, ""},
        ModeCase{"pdf_malformed_value", {"--extract-pdf=2"}, {}, 64, ""},
        ModeCase{"pdf_bad_preview", {"--extract-pdf=1", "--preview-bytes=0"}, {}, 64, ""},
        ModeCase{"office_bad_kind", {"--extract-office=1", "doc"}, {}, 64, ""},
        ModeCase{"media_missing_ext", {"--prepare-media=1"}, {}, 64, ""},
        ModeCase{"html_extra_arg", {"--extract-html=1", "x"}, {}, 64, ""},
        ModeCase{"help", {"--help"}, {}, 0, "", "usage: Tavrin "},
        ModeCase{"help_short", {"-h", "mcp"}, {}, 0, "", "\nEnvironment:\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Entry, PrintCodexRuntimeIsOneCompactLineInKeyOrder) {
  auto run = run_program(built_program("Tavrin"), {"--print-codex-runtime", "extra"});
  EXPECT_EQ(run.status, 0u);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_EQ(run.out.find(' '), std::string::npos);
  EXPECT_TRUE(run.out.starts_with(std::string(R"({"analyticsEnvironment":"production","appVersion":")") + kAppVersion +
                                  R"(","pin":{"packages":{)"))
      << run.out;
  auto line = nlohmann::json::parse(run.out);
  EXPECT_EQ(line["pin"]["version"], "0.165.0");
  std::vector<std::string> targets;
  for (auto& [target, digest] : line["pin"]["packages"].items()) {
    targets.push_back(target);
    EXPECT_EQ(digest.get<std::string>().size(), 64u);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"aarch64-apple-darwin", "aarch64-pc-windows-msvc",
                                               "x86_64-apple-darwin", "x86_64-pc-windows-msvc",
                                               "x86_64-unknown-linux-musl"}));
}

TEST(Entry, HelpCreatesNoFolderAndWritesNothing) {
  test::TempDir root;
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) env[name] = root.path().string();
  auto run = run_program(built_program("Tavrin"), {"--help"}, env);
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
  // The Google client variable holds the client's JSON itself, which a path put there would not be.
  EXPECT_NE(run.out.find("TAVRIN_GOOGLE_CLIENT_CONFIG       the JSON text (not a file's path)"), std::string::npos)
      << run.out;
  // Every mode the program takes is named, those the agent runtime starts among them.
  for (const char* mode : {"Tavrin mcp ", "Tavrin custom-mcp <server-name> ", "Tavrin --cua-record [--name <name>]",
                           "Tavrin --cua-replay <name>", "Tavrin --print-codex-runtime", "Tavrin --list-commands"}) {
    EXPECT_NE(run.out.find(mode), std::string::npos) << mode;
  }
  // Every mode that refuses to run without the account says so.
  EXPECT_NE(run.out.find("mcp, custom-mcp, --cua-record and --cua-replay need the signed-in account in\n"
                         "TAVRIN_PROFILE_KEY"),
            std::string::npos)
      << run.out;
  // It stays readable in an 80-column terminal.
  std::istringstream said(run.out);
  for (std::string line; std::getline(said, line);) EXPECT_LE(line.size(), 80u) << line;
}

// On a fresh profile, with the vector search library beside the program and in a copy without it, the relay's
// standard error carries nothing but its fixed sentence and the `mcp` mode's nothing at all: neither the
// storage layer's lines nor an engine that did not start add one.
TEST(Entry, McpModesWriteOnlyTheirOwnLines) {
  test::TempDir root;
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(built_program("Tavrin"), root / "bin/Tavrin");
  for (const std::filesystem::path& program : {built_program("Tavrin"), root / "bin/Tavrin"}) {
    test::TempDir home;
    std::map<std::string, std::optional<std::string>> env{{"TAVRIN_PROFILE_KEY", "u1"}};
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) env[name] = home.path().string();
    auto relay = run_program(program, {"custom-mcp", "server"}, env);
    EXPECT_EQ(relay.status, 1u) << program;
    EXPECT_EQ(relay.err, "Custom MCP connection failed. Check the saved server configuration.\n") << program;
    auto served = run_program(program, {"mcp"}, env);
    EXPECT_EQ(served.status, 0u) << program;
    EXPECT_EQ(served.err, "") << program;
  }
}

}  // namespace
}  // namespace tavrin::app
