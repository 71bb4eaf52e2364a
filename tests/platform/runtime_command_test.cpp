#include "platform/runtime_command.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(RuntimeCommand, RefusesWhatIsNotAnAbsoluteFile) {
  TempDir temp;
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"runtime.exe", "runtime path must be absolute: runtime.exe"},
      {temp.path() / "missing", "resolve runtime: No such file or directory"},
      {temp.path(), "runtime path is not a file"},
  };
  for (const auto& c : cases) {
    auto command = runtime_command(c.path);
    ASSERT_FALSE(command) << c.path;
    EXPECT_EQ(command.error().what(), c.error);
  }
}

TEST(RuntimeCommand, RunsTheCanonicalFileFromItsFolderWithoutLoaderVariables) {
  TempDir temp;
  fs::create_directories(temp.path() / "real");
  ASSERT_TRUE(atomic_write_file(temp.path() / "real" / "runtime", std::string_view("#!/bin/sh\n"), {.mode = 0700}));
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  ScopedEnv a("ld_library_path", std::string("x")), b("Dyld_Insert_Libraries", std::string("x")),
      c("LD_", std::string("x")), d("ort_dylib_path", std::string("x")), e("GGML_BACKEND_PATH", std::string("x")),
      f("LDX", std::string("kept")), g("DYLD", std::string("kept")), h("OLD_VALUE", std::string("kept"));

  auto command = runtime_command(temp.path() / "link" / "runtime");
  ASSERT_TRUE(command) << command.error().what();
  const fs::path real = fs::canonical(temp.path() / "real" / "runtime");
  EXPECT_EQ(command->program, real);
  EXPECT_EQ(command->cwd, real.parent_path());
  EXPECT_TRUE(command->args.empty());
  ASSERT_TRUE(command->env);
  for (const char* gone : {"ld_library_path", "Dyld_Insert_Libraries", "LD_", "ort_dylib_path", "GGML_BACKEND_PATH"}) {
    EXPECT_FALSE(command->env->contains(gone)) << gone;
  }
  for (const char* kept : {"LDX", "DYLD", "OLD_VALUE", "PATH"}) EXPECT_TRUE(command->env->contains(kept)) << kept;
}

}  // namespace
}  // namespace tavrin::platform
