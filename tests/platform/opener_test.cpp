#include "platform/opener.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "platform_test_util.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::ScopedHome;

TEST(Opener, PassesTheTargetAsOneArgumentWithoutAShell) {
  ScopedHome home;
  const fs::path recorder = home.root() / "opener.sh";
  const fs::path record = home.root() / "opened.txt";
  {
    std::ofstream script(recorder);
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(recorder, fs::perms::owner_all);
  home.set("TAVRIN_OPENER", recorder);

  const std::string target = "https://example.test/a b?q=$(touch x)&r=`id`;|x";
  ASSERT_TRUE(open_with_system_handler(target));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(*read_file(record), "1|" + target + "|");

  for (const char* bad : {"", "-option", "--help"}) EXPECT_FALSE(open_with_system_handler(bad)) << bad;
  home.set("TAVRIN_OPENER", home.root() / "missing-opener");
  EXPECT_FALSE(open_with_system_handler("https://example.test"));
}

// A web address goes to the user's BROWSER as xdg-open would read it; files and other links, and a blank
// BROWSER, leave it to xdg-open.
TEST(Opener, AWebAddressGoesToTheUsersBrowser) {
  using Words = std::vector<std::string>;
  const std::string url = "https://example.test/sign-in?a=1&b=2";
  struct Case {
    const char* browser;
    std::string target;
    std::optional<Words> command;
  };
  const Case cases[] = {
      {"/home/a b/scripts/terminal-browser", url, Words{"/home/a b/scripts/terminal-browser", url}},
      {"firefox:chromium", url, Words{"firefox", url}},
      {"chromium --new-window %s", "http://127.0.0.1:9/x", Words{"chromium", "--new-window", "http://127.0.0.1:9/x"}},
      {"  ", url, std::nullopt},
      {nullptr, url, std::nullopt},
      {"firefox", "/home/a/report.pdf", std::nullopt},
      {"firefox", "ai.tavrin://oauth/callback", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser ? c.browser : "(unset)");
    EXPECT_EQ(browser_command(c.browser, c.target), c.command);
  }
}

// The walkthrough's browser keeps the address it was asked to open; asked for its usage, or given an option,
// it keeps the one it holds.
TEST(Opener, TerminalBrowserKeepsOnlyAnAddress) {
  test::TempDir cache;
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TAVRIN_SOURCE_DIR is not set";
  const fs::path script = fs::path(source) / "scripts/terminal-browser";
  const std::map<std::string, std::optional<std::string>> env{{"XDG_CACHE_HOME", cache.path().string()}};
  const fs::path kept = cache.path() / "tavrin/browser-url";
  auto opened = test::run_program(script, {"https://127.0.0.1:9/sign-in"}, env);
  EXPECT_EQ(opened.status, 0u) << opened.err;
  EXPECT_EQ(read_file(kept).value_or(""), "https://127.0.0.1:9/sign-in\n");
  auto help = test::run_program(script, {"--help"}, env);
  EXPECT_EQ(help.status, 0u);
  EXPECT_TRUE(help.out.starts_with("usage: terminal-browser URL")) << help.out;
  auto wrong = test::run_program(script, {"--bogus"}, env);
  EXPECT_EQ(wrong.status, 64u);
  EXPECT_TRUE(wrong.err.starts_with("terminal-browser: unknown option --bogus\n")) << wrong.err;
  EXPECT_EQ(read_file(kept).value_or(""), "https://127.0.0.1:9/sign-in\n");
}

TEST(Opener, OnlyADevelopmentBuildTakesAnotherOpener) {
  struct Case {
    BuildKind build;
    const char* override_program;
    std::string expected;
  };
  const Case cases[] = {
      {BuildKind::development, "/tmp/recorder", "/tmp/recorder"},
      {BuildKind::development, "", "xdg-open"},
      {BuildKind::development, nullptr, "xdg-open"},
      {BuildKind::release, "/tmp/recorder", "xdg-open"},
      {BuildKind::release, nullptr, "xdg-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_program ? c.override_program : "(unset)");
    EXPECT_EQ(opener_program(c.build, c.override_program), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::platform
