#include "platform/atomic_replace.hpp"

#include "core/files.hpp"

namespace tavrin::platform {

Status flush_file(int fd) { return fsync_file(fd); }

Status replace_file_atomically(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  return durable_rename(temporary, target);
}

}  // namespace tavrin::platform
