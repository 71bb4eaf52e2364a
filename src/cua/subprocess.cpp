#include "cua/subprocess.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/process_tree.hpp"

namespace tavrin::cua {

namespace {

// Set when a start failed by throwing while it held the spawn lock: what it left half done is unknown,
// so no later spawn trusts the gate again.
std::atomic<bool> g_spawn_lock_poisoned{false};

Status make_non_blocking(platform::UniqueFd& fd) {
  if (!fd.valid()) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Result<platform::ChildProcess> spawn_cua_subprocess(const platform::ProcessOptions& command,
                                                    const ProcessStarter& start) {
  std::unique_lock lock(platform::process_spawn_lock());
  if (g_spawn_lock_poisoned.load()) return fail("process spawn lock poisoned");
  TAVRIN_RETURN_IF_ERROR(platform::check_sidecar_spawn_allowed());
  Result<platform::ChildProcess> child = fail("not started");
  try {
    child = start ? start(command) : platform::spawn_process(command);
  } catch (...) {
    g_spawn_lock_poisoned = true;
    throw;
  }
  if (!child) return fail("spawn cua subprocess: " + child.error().what());
  for (platform::UniqueFd* fd : {&child->stdin_pipe(), &child->stdout_pipe(), &child->stderr_pipe()}) {
    if (Status attached = make_non_blocking(*fd); !attached) {
      return fail("spawn cua subprocess: " + attached.error().what());
    }
  }
  return child;
}

}  // namespace tavrin::cua
