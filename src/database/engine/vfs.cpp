#include "database/engine/vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "database/engine/codec.hpp"
#include "database/engine/engine.hpp"
#include "database/engine/vfs_files.hpp"

namespace tavrin::database::engine {

namespace vfs_detail {

// The VFS as registered: SQLite's VFS list is the process's, keeps a pointer to this and writes its link
// into it. Its pAppData is the OS VFS it wraps. Constant-initialised only: the engine may be set up from
// other objects' static initialisers.
sqlite3_vfs g_engine_vfs{};

sqlite3_vfs* base_vfs() { return static_cast<sqlite3_vfs*>(g_engine_vfs.pAppData); }

constexpr char kEngineVfsName[] = "tavrin-cipher";
static_assert(std::string_view(kEngineVfsName) == kVfsName);

// ---------------------------------------------------------------------------------------------
// Pass-through forwarding, shared by every kind of file that sits on an OS file.

int forward_close(sqlite3_file* f) {
  sqlite3_file* os = os_file(f);
  int rc = os->pMethods ? os->pMethods->xClose(os) : SQLITE_OK;
  os->pMethods = nullptr;
  return rc;
}
int forward_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xRead(os, buf, amt, off);
}
int forward_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xWrite(os, buf, amt, off);
}
int forward_truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xTruncate(os, size);
}
int forward_sync(sqlite3_file* f, int flags) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xSync(os, flags);
}
int forward_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xFileSize(os, size);
}
int forward_lock(sqlite3_file* f, int level) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xLock(os, level);
}
int forward_unlock(sqlite3_file* f, int level) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xUnlock(os, level);
}
int forward_check_reserved_lock(sqlite3_file* f, int* out) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xCheckReservedLock(os, out);
}
int forward_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* os = os_file(f);
  if (op == SQLITE_FCNTL_VFSNAME) {
    int rc = os->pMethods->xFileControl(os, op, arg);
    if (rc == SQLITE_OK) {
      char** name = static_cast<char**>(arg);
      *name = sqlite3_mprintf("%s/%z", kEngineVfsName, *name);
    }
    return rc;
  }
  return os->pMethods->xFileControl(os, op, arg);
}
int forward_sector_size(sqlite3_file* f) {
  sqlite3_file* os = os_file(f);
  return os->pMethods->xSectorSize(os);
}
int forward_device_characteristics(sqlite3_file* f) {
  sqlite3_file* os = os_file(f);
  // Batch-atomic writes would bypass the page-by-page encryption of a transaction's pages.
  return os->pMethods->xDeviceCharacteristics(os) & ~SQLITE_IOCAP_BATCH_ATOMIC;
}
int forward_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* os = os_file(f);
  if (os->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return os->pMethods->xShmMap(os, page, size, extend, out);
}
int forward_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* os = os_file(f);
  if (os->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return os->pMethods->xShmLock(os, offset, n, flags);
}
void forward_shm_barrier(sqlite3_file* f) {
  sqlite3_file* os = os_file(f);
  if (os->pMethods->iVersion >= 2) os->pMethods->xShmBarrier(os);
}
int forward_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* os = os_file(f);
  if (os->pMethods->iVersion < 2) return SQLITE_OK;
  return os->pMethods->xShmUnmap(os, delete_flag);
}

constinit const sqlite3_io_methods g_passthrough_methods = ForwardingMethods{}.table();

// ---------------------------------------------------------------------------------------------
// The VFS.

// Reads the cipher settings and key a main database's URI carries. SQLITE_OK, or SQLITE_CANTOPEN for
// a value that would otherwise create a file under settings nobody asked for.
int configure_from_uri(const char* name, PageCodec& codec) {
  if (const char* version = sqlite3_uri_parameter(name, "cipher_compatibility")) {
    int number = 0;
    CipherSettings settings;
    if (parse_int(version, number)) settings = CipherSettings::for_compatibility(number);
    if (settings.compatibility == 0) return SQLITE_CANTOPEN;
    codec.set_settings(settings);
  }
  if (const char* hex = sqlite3_uri_parameter(name, "hexkey")) {
    if (!codec.set_hex_key(hex)) return SQLITE_CANTOPEN;
  }
  if (const char* key = sqlite3_uri_parameter(name, "key"); key != nullptr && *key != '\0') {
    codec.set_key(key);
  }
  return SQLITE_OK;
}

int engine_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->base.pMethods = nullptr;
  shim->state = nullptr;
  constexpr int kTemporary =
      SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
  if (name == nullptr || (flags & kTemporary) != 0) {
    auto* state = new (std::nothrow) MemoryState;
    if (state == nullptr) return SQLITE_NOMEM;
    shim->state = state;
    shim->base.pMethods = &g_memory_methods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  }

  sqlite3_file* os = os_file(file);
  os->pMethods = nullptr;
  int rc = base_vfs()->xOpen(base_vfs(), name, os, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite will not call our xClose for a failed open; the OS file may still need one.
    if (os->pMethods != nullptr) os->pMethods->xClose(os);
    os->pMethods = nullptr;
    return rc;
  }

  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    auto* state = new (std::nothrow) MainState;
    if (state == nullptr || (rc = configure_from_uri(name, state->codec)) != SQLITE_OK) {
      delete state;
      os->pMethods->xClose(os);
      os->pMethods = nullptr;
      return state == nullptr ? SQLITE_NOMEM : rc;
    }
    state->name = name;
    shim->state = state;
    shim->base.pMethods = &g_main_methods;
    return SQLITE_OK;
  }

  if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    sqlite3_file* database = sqlite3_database_file_object(name);
    if (PageCodec* codec = main_database_codec(database)) {
      if ((flags & SQLITE_OPEN_WAL) != 0) {
        auto* state = new (std::nothrow) WalState;
        if (state != nullptr) {
          state->codec = codec;
          state->database = os_file(database);
          state->last_frame = &state_of<MainState>(database).last_frame;
          state->write_lock_turns = &state_of<MainState>(database).write_lock_turns;
          state->main_wal = &state_of<MainState>(database).wal;
          *state->main_wal = &shim->base;
          shim->state = state;
          shim->base.pMethods = &g_wal_methods;
          return SQLITE_OK;
        }
      } else {
        auto* state = new (std::nothrow) JournalState;
        if (state != nullptr) {
          state->codec = codec;
          state->database = os_file(database);
          shim->state = state;
          shim->base.pMethods = &g_journal_methods;
          return SQLITE_OK;
        }
      }
      os->pMethods->xClose(os);
      os->pMethods = nullptr;
      return SQLITE_NOMEM;
    }
  }

  // Super-journals (file names only) and files of databases outside this VFS.
  shim->base.pMethods = &g_passthrough_methods;
  return SQLITE_OK;
}

int engine_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return base_vfs()->xDelete(base_vfs(), name, sync_dir);
}
int engine_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs()->xAccess(base_vfs(), name, flags, out);
}
int engine_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs()->xFullPathname(base_vfs(), name, size, out);
}
void* engine_dl_open(sqlite3_vfs*, const char* name) { return base_vfs()->xDlOpen(base_vfs(), name); }
void engine_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs()->xDlError(base_vfs(), size, out); }
void (*engine_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base_vfs()->xDlSym(base_vfs(), handle, symbol);
}
void engine_dl_close(sqlite3_vfs*, void* handle) { base_vfs()->xDlClose(base_vfs(), handle); }
int engine_randomness(sqlite3_vfs*, int size, char* out) {
  return base_vfs()->xRandomness(base_vfs(), size, out);
}
int engine_sleep(sqlite3_vfs*, int micros) { return base_vfs()->xSleep(base_vfs(), micros); }
int engine_current_time(sqlite3_vfs*, double* out) { return base_vfs()->xCurrentTime(base_vfs(), out); }
int engine_get_last_error(sqlite3_vfs*, int size, char* out) {
  return base_vfs()->xGetLastError ? base_vfs()->xGetLastError(base_vfs(), size, out) : 0;
}
int engine_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return base_vfs()->xCurrentTimeInt64(base_vfs(), out);
}
int engine_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return base_vfs()->xSetSystemCall(base_vfs(), name, call);
}
sqlite3_syscall_ptr engine_get_system_call(sqlite3_vfs*, const char* name) {
  return base_vfs()->xGetSystemCall(base_vfs(), name);
}
const char* engine_next_system_call(sqlite3_vfs*, const char* name) {
  return base_vfs()->xNextSystemCall(base_vfs(), name);
}

}  // namespace vfs_detail

using namespace vfs_detail;

int register_engine_vfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return SQLITE_ERROR;
  if (sqlite3_vfs_find(kEngineVfsName) != nullptr) return SQLITE_OK;
  sqlite3_vfs& vfs = g_engine_vfs;
  vfs.iVersion = std::min(base->iVersion, 3);
  vfs.szOsFile = kOsFileOffset + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = kEngineVfsName;
  vfs.pAppData = base;
  vfs.xOpen = engine_open;
  vfs.xDelete = engine_delete;
  vfs.xAccess = engine_access;
  vfs.xFullPathname = engine_full_pathname;
  vfs.xDlOpen = engine_dl_open;
  vfs.xDlError = engine_dl_error;
  vfs.xDlSym = engine_dl_sym;
  vfs.xDlClose = engine_dl_close;
  vfs.xRandomness = engine_randomness;
  vfs.xSleep = engine_sleep;
  vfs.xCurrentTime = engine_current_time;
  vfs.xGetLastError = engine_get_last_error;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = engine_current_time_int64;
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = engine_set_system_call;
    vfs.xGetSystemCall = engine_get_system_call;
    vfs.xNextSystemCall = engine_next_system_call;
  }
  return sqlite3_vfs_register(&vfs, 1);
}

PageCodec* main_database_codec(sqlite3_file* file) {
  if (file == nullptr || file->pMethods != &g_main_methods) return nullptr;
  return &state_of<MainState>(file).codec;
}

int attach_engine_connection(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods != &g_main_methods) {
    return SQLITE_OK;
  }
  auto& st = state_of<MainState>(file);
  st.db = db;
  char* message = nullptr;
  int rc = apply_layout(st, &message);
  sqlite3_free(message);
  return rc;
}

Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t size) {
  // The OS VFS the engine wraps (SQLite's default one before the engine is registered): the bytes as stored.
  sqlite3_vfs* vfs = base_vfs() != nullptr ? base_vfs() : sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return fail("SQLite has no file layer to read " + path.string());
  // The form of a database name that SQLite's file layer expects, parameters and companion names included; it
  // outlives the file, which keeps a pointer to it.
  using FilenameDeleter = void (*)(sqlite3_filename);
  std::unique_ptr<const char, FilenameDeleter> name(sqlite3_create_filename(path.c_str(), "", "", 0, nullptr),
                                                    [](sqlite3_filename n) { sqlite3_free_filename(n); });
  if (!name) return fail("out of memory reading " + path.string());
  std::unique_ptr<sqlite3_file, void (*)(sqlite3_file*)> file(
      static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile)), [](sqlite3_file* f) {
        if (f->pMethods != nullptr) f->pMethods->xClose(f);
        sqlite3_free(f);
      });
  if (!file) return fail("out of memory reading " + path.string());
  std::memset(file.get(), 0, static_cast<std::size_t>(vfs->szOsFile));
  errno = 0;
  int rc = vfs->xOpen(vfs, name.get(), file.get(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, nullptr);
  if (rc != SQLITE_OK) {
    const int err = errno;
    file->pMethods = nullptr;  // a failed open leaves nothing to close
    std::string text = "cannot open " + path.string() + ": " + sqlite3_errstr(rc);
    if (err != 0) text += std::string(" (") + std::strerror(err) + ")";
    return fail(text, "sqlite:" + std::to_string(rc));
  }
  sqlite3_int64 length = 0;
  rc = file->pMethods->xFileSize(file.get(), &length);
  if (rc != SQLITE_OK) {
    return fail("cannot read the size of " + path.string() + ": " + sqlite3_errstr(rc), "sqlite:" + std::to_string(rc));
  }
  std::string out(std::min<std::size_t>(size, length > 0 ? static_cast<std::size_t>(length) : 0), '\0');
  if (!out.empty()) {
    rc = file->pMethods->xRead(file.get(), out.data(), static_cast<int>(out.size()), 0);
    // Shortened meanwhile: what is left of the start is what the file holds now.
    if (rc == SQLITE_IOERR_SHORT_READ && file->pMethods->xFileSize(file.get(), &length) == SQLITE_OK) {
      out.resize(std::min<std::size_t>(out.size(), length > 0 ? static_cast<std::size_t>(length) : 0));
    } else if (rc != SQLITE_OK) {
      return fail("cannot read " + path.string() + ": " + sqlite3_errstr(rc), "sqlite:" + std::to_string(rc));
    }
  }
  return out;
}

}  // namespace tavrin::database::engine
