// A runtime swap killed with SIGKILL at any moment leaves a complete runtime under the runtime name: the
// previous one or the new one, never a half of each and never none.
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_download_host.hpp"
#include "models/install/download.hpp"
#include "models/install/runtime.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "install_fixture.hpp"

namespace tavrin::models::install {
namespace {

namespace fs = std::filesystem;
using testing::write_test_file;

constexpr const char* kChildRootVariable = "TAVRIN_SWAP_CHILD_ROOT";

// The runtime generation `n`: its files all name it, so a mix of two generations shows.
void stage_generation(const fs::path& folder, int n) {
  write_test_file(folder / "llama-server", test::version_script(0), 0755);
  write_test_file(folder / "generation", std::to_string(n));
  write_test_file(folder / "lib" / "libggml.so", "library of generation " + std::to_string(n));
}

// Run by the parent test in a child process of its own: swaps generation after generation until killed.
TEST(RuntimeSwapUnderKill, ChildSwapsForever) {
  const char* root_text = std::getenv(kChildRootVariable);
  if (root_text == nullptr) return;  // only the child of KilledSwapLeavesACompleteRuntime: alone it has nothing to do
  const fs::path root(root_text);
  for (int n = 1;; ++n) {
    const fs::path staged = root / ("staged-" + std::to_string(n));
    stage_generation(staged, n);
    ASSERT_TRUE(run_current_thread(swap_runtime_folder(staged, root / "llama")));
    ASSERT_TRUE(atomic_write_file(root / "swapped", std::to_string(n)));
  }
}

TEST(RuntimeSwapUnderKill, KilledSwapLeavesACompleteRuntime) {
  test::TempDir dir;
  const fs::path root = dir.path();
  stage_generation(root / "llama", 0);
  test::ScopedEnv child_root(kChildRootVariable, root.string());
  for (int delay_ms : {0, 2, 5, 11, 17, 23}) {
    platform::ProcessOptions options;
    options.program = fs::read_symlink("/proc/self/exe");
    options.args = {"--gtest_filter=RuntimeSwapUnderKill.ChildSwapsForever"};
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error().what();
    // Let it complete a swap first, so that the kill lands in the middle of the loop.
    const auto swapped_before = read_file(root / "swapped").value_or("");
    for (int i = 0; i < 2000 && read_file(root / "swapped").value_or("") == swapped_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_TRUE(child->kill_group(SIGKILL));
    child->wait();

    const fs::path live = root / "llama";
    ASSERT_TRUE(fs::is_regular_file(live / "llama-server")) << "delay " << delay_ms;
    const std::string generation = read_file(live / "generation").value_or("missing");
    EXPECT_EQ(read_file(live / "lib" / "libggml.so").value_or("missing"), "library of generation " + generation);
    EXPECT_TRUE(run_current_thread(validate_runtime_executable(live / "llama-server", "llama-server")));
  }
}

}  // namespace
}  // namespace tavrin::models::install
