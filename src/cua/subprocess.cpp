#include "cua/subprocess.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/process_tree.hpp"

namespace tavrin::cua {

namespace {

Status make_non_blocking(platform::UniqueFd& fd) {
  if (!fd.valid()) return {};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Result<platform::ChildProcess> spawn_cua_subprocess(const platform::ProcessOptions& command,
                                                    const ProcessStarter& start) {
  // A start that throws while holding the lock poisons it for every later holder.
  TAVRIN_ASSIGN_OR_RETURN(platform::SpawnLockHold hold, platform::take_process_spawn_lock());
  TAVRIN_RETURN_IF_ERROR(platform::check_sidecar_spawn_allowed());
  Result<platform::ChildProcess> child = start ? start(command) : platform::spawn_process(command);
  if (!child) return fail("spawn cua subprocess: " + child.error().what());
  for (platform::UniqueFd* fd : {&child->stdin_pipe(), &child->stdout_pipe(), &child->stderr_pipe()}) {
    if (Status attached = make_non_blocking(*fd); !attached) {
      return fail("spawn cua subprocess: " + attached.error().what());
    }
  }
  return child;
}

}  // namespace tavrin::cua
