#include "platform/command_resolve.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The shape package managers write for a command of a package installed beside the wrapper.
constexpr std::string_view kShellShim = R"sh(#!/bin/sh
basedir=$(dirname "$(echo "$0" | sed -e 's,\\,/,g')")

if [ -x "$basedir/node" ]; then
  exec "$basedir/node"  "$basedir/node_modules/server-pkg/dist/cli.js" "$@"
else
  exec node  "$basedir/node_modules/server-pkg/dist/cli.js" "$@"
fi
)sh";

class CommandResolve : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path script = bin / "node_modules" / "server-pkg" / "dist" / "cli.js";

  void SetUp() override { write_text(script, "console.log(1)\n"); }
  std::optional<ResolvedCommand> resolve(std::string_view launcher_text, std::vector<fs::path> search = {}) {
    write_text(bin / "launcher", launcher_text);
    return resolve_node_shim(bin / "launcher", search);
  }
};

TEST_F(CommandResolve, ShellWrapperResolvesToTheScriptItRuns) {
  auto resolved = resolve(kShellShim);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->program, fs::path("node"));
  EXPECT_EQ(resolved->arguments, std::vector<std::string>{script.string()});
}

TEST_F(CommandResolve, MarkerSpellingsAndSeparatorsGiveTheSameScript) {
  for (std::string_view text : {
           R"(exec node "$basedir/node_modules/server-pkg/dist/cli.js" "$@")",
           R"(exec node "$BASEDIR//node_modules\server-pkg\dist\cli.js")",
           R"(exec node "${basedir}/node_modules/server-pkg/dist/cli.js")",
           R"(exec node "$basedir/node_modules/server-pkg//dist/cli.js")",
       }) {
    auto resolved = resolve(text);
    ASSERT_TRUE(resolved) << text;
    EXPECT_EQ(fs::path(resolved->arguments.at(0)), script) << text;
  }
  write_text(bin / "node_modules" / "m.MJS", "");
  auto upper_extension = resolve(R"(exec node "$basedir/node_modules/m.MJS")");
  ASSERT_TRUE(upper_extension);
  EXPECT_EQ(upper_extension->arguments.at(0), (bin / "node_modules" / "m.MJS").string());
}

TEST_F(CommandResolve, NothingWhenTheLauncherNamesNoUsableScript) {
  write_text(bin / "node_modules" / "other.js", "");
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"no marker", "exec node ./node_modules/server-pkg/dist/cli.js"},
      {"no script extension", R"(exec "$basedir/node_modules/server-pkg/dist/cli")"},
      {"dot file is no extension", R"(exec node "$basedir/.js")"},
      {"first named script missing", R"(exec node "$basedir/missing.js" "$basedir/node_modules/other.js")"},
      {"script is a folder", R"(exec node "$basedir/node_modules.js")"},
      {"not UTF-8", std::string("exec node \"$basedir/node_modules/other.js\" # caf\xe9")},
      {"shebang of another interpreter, no wrapper", "#!/usr/bin/env python3\nprint(1)\n"},
  };
  fs::create_directory(bin / "node_modules.js");
  for (const auto& c : cases) EXPECT_FALSE(resolve(c.text)) << c.why;
  EXPECT_FALSE(resolve_node_shim(bin / "absent", {}));
}

TEST_F(CommandResolve, InterpreterBesideTheLauncherThenOnTheSearchPath) {
  test::TempDir first, second;
  write_text(second / "node", "");
  fs::create_directory(first / "node");  // a folder named node is no interpreter
  auto from_search = resolve(kShellShim, {first.path(), second.path()});
  ASSERT_TRUE(from_search);
  EXPECT_EQ(from_search->program, second / "node");

  write_text(bin / "node", "");
  auto beside = resolve(kShellShim, {second.path()});
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->program, bin / "node");
}

// The system runs such a script as its first line says (the interpreter it names, its flags); rebuilt as
// "node <script>" the flags would be lost and another node might be picked.
TEST_F(CommandResolve, AScriptNamingItsInterpreterIsNoLauncher) {
  test::TempDir search;
  write_text(search / "node", "");
  for (const char* first_line : {"#!/usr/bin/env node", "#! /usr/bin/env -S node --no-warnings", "#!/nonexistent/bin/node"}) {
    EXPECT_FALSE(resolve(std::string(first_line) + "\nrequire('./x')\n", {search.path()})) << first_line;
  }
}

}  // namespace
}  // namespace tavrin::platform
