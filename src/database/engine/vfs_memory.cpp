// Temporary files (temp databases, sorter, statement journals, transient tables) live in memory:
// on disk they would be plaintext copies of the data. Wiped when they shrink or close.
#include <algorithm>
#include <cstring>

#include "database/engine/vfs_files.hpp"

namespace tavrin::database::engine::vfs_detail {

int memory_close(sqlite3_file* f) {
  delete &state_of<MemoryState>(f);
  reinterpret_cast<ShimFile*>(f)->state = nullptr;
  return SQLITE_OK;
}

int memory_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  auto& data = state_of<MemoryState>(f).data;
  auto* out = static_cast<std::uint8_t*>(buf);
  const auto size = static_cast<sqlite3_int64>(data.size());
  const sqlite3_int64 available = off >= size ? 0 : std::min<sqlite3_int64>(amt, size - off);
  if (available > 0) std::memcpy(out, data.data() + off, static_cast<std::size_t>(available));
  if (available < amt) {
    std::memset(out + available, 0, static_cast<std::size_t>(amt - available));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int memory_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto& data = state_of<MemoryState>(f).data;
  const auto end = static_cast<std::size_t>(off + amt);
  try {
    if (data.size() < end) {
      if (data.capacity() < end) data.reserve(std::max(end, data.capacity() * 2));
      data.resize(end);
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  std::memcpy(data.data() + off, buf, static_cast<std::size_t>(amt));
  return SQLITE_OK;
}

int memory_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto& data = state_of<MemoryState>(f).data;
  if (static_cast<sqlite3_int64>(data.size()) > size) {
    OPENSSL_cleanse(data.data() + size, data.size() - static_cast<std::size_t>(size));
    data.resize(static_cast<std::size_t>(size));
  }
  return SQLITE_OK;
}

int memory_sync(sqlite3_file*, int) { return SQLITE_OK; }
int memory_file_size(sqlite3_file* f, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(state_of<MemoryState>(f).data.size());
  return SQLITE_OK;
}
int memory_lock(sqlite3_file*, int) { return SQLITE_OK; }
int memory_check_reserved_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int memory_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int memory_sector_size(sqlite3_file*) { return 4096; }
int memory_device_characteristics(sqlite3_file*) {
  return SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL;
}

const sqlite3_io_methods g_memory_methods = {
    1,
    memory_close,
    memory_read,
    memory_write,
    memory_truncate,
    memory_sync,
    memory_file_size,
    memory_lock,
    memory_lock,
    memory_check_reserved_lock,
    memory_file_control,
    memory_sector_size,
    memory_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace tavrin::database::engine::vfs_detail
