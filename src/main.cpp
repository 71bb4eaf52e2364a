#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "core/sanitizers.hpp"
#include "core/wait_policy.hpp"
#include "platform/heap_return.hpp"
#include "platform/process_guard.hpp"

#if defined(TAVRIN_ADDRESS_SANITIZED)
// The sanitized builds check for leaks at exit. fontconfig keeps its font tables for the life of the
// process and frees them only in FcFini, which pango (and so the overlays and the tray) never calls; they
// are no leak of ours. Tesseract keeps the word lists it loads in a cache of its own that lives as long as the
// process (its DawgCache), which nothing ever empties.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libtesseract.so\n"; }
#endif

namespace {

// The modes that never run Tesseract, which are most of the program's starts (a guard and a keeper for each
// stdio server, a worker for each document): a second start would double each one's start-up for nothing.
constexpr std::string_view kModesWithoutOcr[] = {
    "--tavrin-runtime-guard", tavrin::platform::kProcessGuardMode, "--model-supervisor", "custom-mcp",
    "--extract-pdf", "--render-pdf", "--extract-html", "--extract-office", "--prepare-media",
    "--print-codex-runtime", "--list-commands", "--version", "-V", "--help", "-h"};

bool may_run_ocr(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return true;
  const std::string_view mode(argv[1]);
  for (std::string_view other : kModesWithoutOcr) {
    if (mode == other || (mode.starts_with(other) && mode[other.size()] == '=')) return false;
  }
  return true;
}

// Runs before any shared library's constructor, libgomp's included. With no policy chosen it starts the
// program again with the passive one; a failed start leaves the program running as it was.
void start_with_passive_wait_policy(int argc, char** argv, char** envp) {
  if (envp == nullptr || getauxval(AT_SECURE) != 0 || !may_run_ocr(argc, argv)) return;
  if (tavrin::wait_policy_start(envp) != tavrin::WaitPolicyStart::restart) return;
  // The file's own path, not /proc/self/exe, so that the process keeps its name.
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  std::size_t count = 0;
  while (envp[count] != nullptr) ++count;
  constexpr char kPolicy[] = "OMP_WAIT_POLICY=PASSIVE";
  constexpr char kMark[] = "TAVRIN_ADDED_OMP_WAIT_POLICY=1";
  static_assert(std::string_view(kPolicy).starts_with(tavrin::kWaitPolicyName));
  static_assert(std::string_view(kMark).starts_with(tavrin::kWaitPolicyMarkName));
  std::vector<char*> environment(envp, envp + count);
  environment.push_back(const_cast<char*>(kPolicy));
  environment.push_back(const_cast<char*>(kMark));
  environment.push_back(nullptr);
  ::execve(path, argv, environment.data());
}

[[gnu::section(".preinit_array"), gnu::used]] constexpr void (*kStartWithPassiveWaitPolicy)(int, char**, char**) =
    start_with_passive_wait_policy;

// The children (the agent runtime, the helpers) start with the environment the user gave.
void remove_added_wait_policy() {
  const std::string mark(tavrin::kWaitPolicyMarkName);
  const std::string policy(tavrin::kWaitPolicyName);
  if (::getenv(mark.c_str()) == nullptr) return;
  ::unsetenv(mark.c_str());
  const char* value = ::getenv(policy.c_str());
  if (value != nullptr && value == tavrin::kPassiveWaitPolicy) ::unsetenv(policy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  remove_added_wait_policy();
  // Before any thread starts: a program that served a load would otherwise keep one arena's peak per
  // thread that ever allocated.
  tavrin::platform::bound_heap_arenas();
  std::vector<std::string> args(argv, argv + argc);
  return tavrin::app::run_process_entry(args);
}
