#include "database/engine/vfs.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "database/engine/codec.hpp"
#include "database/engine/engine.hpp"

namespace tavrin::database::engine {

namespace vfs_detail {

constexpr int kWalHeaderSize = 32;
constexpr int kWalFrameHeaderSize = 24;
constexpr const char* kCipherVersion = "4.x compatible";

// Constant-initialised only: the engine may be set up from other objects' static initialisers.
sqlite3_vfs* g_base_vfs = nullptr;
sqlite3_vfs g_engine_vfs{};
constexpr char kEngineVfsName[] = "tavrin-cipher";
static_assert(std::string_view(kEngineVfsName) == kVfsName);

// What SQLite allocates for every file of this VFS: our header, then the OS file.
struct ShimFile {
  sqlite3_file base;
  void* state;
};
constexpr int kOsFileOffset = (sizeof(ShimFile) + 7) / 8 * 8;

sqlite3_file* os_file(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOsFileOffset);
}
template <class State>
State& state_of(sqlite3_file* file) {
  return *static_cast<State*>(reinterpret_cast<ShimFile*>(file)->state);
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Page size and reserve byte of a plaintext page 1, as SQLite wrote them into its header.
bool page1_matches(const std::uint8_t* page, const PageCodec& codec) {
  std::uint32_t page_size = std::uint32_t{page[16]} << 8 | page[17];
  if (page_size == 1) page_size = 65536;
  return page_size == static_cast<std::uint32_t>(codec.page_size()) && page[20] == codec.reserve();
}

// Every buffer that may hold plaintext pages or key material is wiped when it is freed, including when
// it grows: only SQLite's own page cache may keep plaintext, and that comes from the zeroing allocator.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Scratch buffers per file; a page-size change (before the key is used) just grows them.
struct Scratch {
  WipedBytes a;
  WipedBytes b;
  void fit(std::size_t size) {
    if (a.size() < size) a.resize(size);
    if (b.size() < size) b.resize(size);
  }
};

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

// Version 2: the shared-memory methods for WAL, and no xFetch, so SQLite never maps a file into
// memory (a mapping would hand SQLite the stored ciphertext).
const sqlite3_io_methods g_passthrough_methods = {
    2,
    forward_close,
    forward_read,
    forward_write,
    forward_truncate,
    forward_sync,
    forward_file_size,
    forward_lock,
    forward_unlock,
    forward_check_reserved_lock,
    forward_file_control,
    forward_sector_size,
    forward_device_characteristics,
    forward_shm_map,
    forward_shm_lock,
    forward_shm_barrier,
    forward_shm_unmap,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Main database files.

struct MainState {
  PageCodec codec;
  // The open-time header read, done inside sqlite3_open_v2 before any key can arrive.
  bool header_read_done = false;
  // The connection whose main database this is, for the automatic page layout (null for attached
  // databases and until the connection's auto-extension ran).
  sqlite3* db = nullptr;
  // The name SQLite opened the file under (valid while it is open): the integrity check finds the WAL by it.
  sqlite3_filename name = nullptr;
  Scratch scratch;
  // The last page 1 that authenticated, and its stored reserve (IV, MAC, filler). Every write of
  // page 1 draws a new IV, so an unchanged reserve on disk means an unchanged page: SQLite's
  // change-counter read at the start of each transaction then costs one small read, not a decrypt.
  WipedBytes page1_plain;
  std::vector<std::uint8_t> page1_reserve;
};

void forget_page1(MainState& st) {
  if (!st.page1_plain.empty()) OPENSSL_cleanse(st.page1_plain.data(), st.page1_plain.size());
  st.page1_plain.clear();
  st.page1_reserve.clear();
}

int main_close(sqlite3_file* f) {
  int rc = forward_close(f);
  delete &state_of<MainState>(f);
  reinterpret_cast<ShimFile*>(f)->state = nullptr;
  return rc;
}

// Serves any window of the file from whole decrypted pages. Pages that do not authenticate read as
// zeros when the window covers page 1 (SQLite then reports "file is not a database"), and fail
// with SQLITE_IOERR_DATA otherwise.
int read_decrypted(sqlite3_file* f, MainState& st, std::uint8_t* out, int amt, sqlite3_int64 off) {
  sqlite3_file* os = os_file(f);
  PageCodec& codec = st.codec;
  int rc = codec.ensure_keys(os);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_int64 page = codec.page_size();
  st.scratch.fit(static_cast<std::size_t>(page));
  const sqlite3_int64 first = off / page;
  const sqlite3_int64 last = (off + amt - 1) / page;
  const bool covers_page1 = first == 0;
  const std::size_t reserve = static_cast<std::size_t>(codec.reserve());
  if (last == 0 && st.page1_plain.size() == static_cast<std::size_t>(page)) {
    std::uint8_t* stored_reserve = st.scratch.a.data();
    rc = os->pMethods->xRead(os, stored_reserve, static_cast<int>(reserve), page - static_cast<sqlite3_int64>(reserve));
    if (rc == SQLITE_OK && std::memcmp(stored_reserve, st.page1_reserve.data(), reserve) == 0) {
      std::memcpy(out, st.page1_plain.data() + off, static_cast<std::size_t>(amt));
      return SQLITE_OK;
    }
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    forget_page1(st);
  }
  bool short_read = false;
  for (sqlite3_int64 index = first; index <= last; ++index) {
    const sqlite3_int64 page_off = index * page;
    const bool whole = page_off >= off && page_off + page <= off + amt;
    std::uint8_t* plain = whole ? out + (page_off - off) : st.scratch.b.data();
    std::uint8_t* stored = st.scratch.a.data();
    rc = os->pMethods->xRead(os, stored, static_cast<int>(page), page_off);
    PageCheck check = PageCheck::empty;
    if (rc == SQLITE_IOERR_SHORT_READ) {
      std::memset(plain, 0, static_cast<std::size_t>(page));
      short_read = true;
    } else if (rc != SQLITE_OK) {
      return rc;
    } else {
      check = codec.decode(static_cast<std::uint32_t>(index + 1), stored, plain);
      if (check == PageCheck::failed && !covers_page1) return SQLITE_IOERR_DATA;
      if (index == 0 && check == PageCheck::ok) {
        st.page1_plain.assign(plain, plain + page);
        st.page1_reserve.assign(stored + page - reserve, stored + page);
      }
    }
    if (!whole) {
      const sqlite3_int64 from = std::max(off, page_off);
      const sqlite3_int64 to = std::min(off + amt, page_off + page);
      std::memcpy(out + (from - off), plain + (from - page_off), static_cast<std::size_t>(to - from));
    }
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int main_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  auto& st = state_of<MainState>(f);
  auto* out = static_cast<std::uint8_t*>(buf);
  if (!st.codec.has_key()) {
    int rc = forward_read(f, buf, amt, off);
    if (!st.header_read_done && off == 0 && amt == 100) {
      st.header_read_done = true;
      // An encrypted file read before its key: SQLite must not take a page size or reserve from
      // random bytes at open, so the header reads as an empty file's.
      if (rc == SQLITE_OK && std::memcmp(out, "SQLite format 3", 16) != 0) {
        std::memset(out, 0, static_cast<std::size_t>(amt));
        return SQLITE_IOERR_SHORT_READ;
      }
    }
    return rc;
  }
  st.header_read_done = true;
  return read_decrypted(f, st, out, amt, off);
}

int main_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto& st = state_of<MainState>(f);
  PageCodec& codec = st.codec;
  if (!codec.has_key()) return forward_write(f, buf, amt, off);
  sqlite3_file* os = os_file(f);
  const sqlite3_int64 page = codec.page_size();
  if (off % page != 0 || amt % page != 0) return SQLITE_IOERR_WRITE;
  const auto* in = static_cast<const std::uint8_t*>(buf);
  // A page 1 laid out for another page size or reserve would make every later page unreadable.
  if (off == 0 && !page1_matches(in, codec)) return SQLITE_IOERR_WRITE;
  int rc = codec.ensure_keys(os);
  if (rc != SQLITE_OK) return rc;
  if (off == 0) forget_page1(st);
  st.scratch.fit(static_cast<std::size_t>(page));
  for (sqlite3_int64 done = 0; done < amt; done += page) {
    const auto pgno = static_cast<std::uint32_t>((off + done) / page + 1);
    if (!codec.encode(pgno, in + done, st.scratch.a.data())) return SQLITE_IOERR_WRITE;
    rc = os->pMethods->xWrite(os, st.scratch.a.data(), static_cast<int>(page), off + done);
    if (rc != SQLITE_OK) return rc;
    if (pgno == 1) codec.page1_written();
  }
  return SQLITE_OK;
}

// ---- Cipher pragmas ----

char* text_result(const char* text) { return sqlite3_mprintf("%s", text); }

bool parse_int(const char* text, int& out) {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

// Applies the page layout to a keyed main database of a known connection.
int apply_layout(MainState& st, char** message) {
  if (st.db == nullptr || !st.codec.has_key()) return SQLITE_OK;
  auto status = prepare_keyed_database(st.db, "main");
  if (status) return SQLITE_OK;
  *message = sqlite3_mprintf("%s", status.error().what().c_str());
  return SQLITE_ERROR;
}

int set_settings(MainState& st, const CipherSettings& settings, char** message) {
  if (!st.codec.set_settings(settings)) {
    *message = text_result("cipher settings cannot change once the database is in use");
    return SQLITE_ERROR;
  }
  forget_page1(st);
  return apply_layout(st, message);
}

int check_wal_frames(MainState& st, std::string& report);

int integrity_check(sqlite3_file* f, MainState& st, char** result) {
  sqlite3_file* os = os_file(f);
  PageCodec& codec = st.codec;
  int rc = codec.ensure_keys(os);
  if (rc != SQLITE_OK) return rc;
  sqlite3_int64 size = 0;
  rc = os->pMethods->xFileSize(os, &size);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_int64 page = codec.page_size();
  Scratch scratch;
  scratch.fit(static_cast<std::size_t>(page));
  std::string report;
  for (sqlite3_int64 index = 0; index * page < size; ++index) {
    rc = os->pMethods->xRead(os, scratch.a.data(), static_cast<int>(page), index * page);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    if (rc == SQLITE_IOERR_SHORT_READ ||
        codec.decode(static_cast<std::uint32_t>(index + 1), scratch.a.data(), scratch.b.data()) ==
            PageCheck::failed) {
      if (!report.empty()) report += '\n';
      report += "HMAC verification failed for page " + std::to_string(index + 1);
    }
  }
  if (size % page != 0) {
    if (!report.empty()) report += '\n';
    report += "page " + std::to_string(size / page + 1) + " has an odd size";
  }
  rc = check_wal_frames(st, report);
  if (rc != SQLITE_OK) return rc;
  *result = report.empty() ? nullptr : text_result(report.c_str());
  return SQLITE_OK;
}

int main_pragma(sqlite3_file* f, MainState& st, char** args) {
  const char* name = args[1];
  const char* value = args[2];
  auto is = [name](const char* candidate) { return sqlite3_stricmp(name, candidate) == 0; };
  PageCodec& codec = st.codec;

  if (is("key")) {
    if (value == nullptr) return SQLITE_OK;
    if (codec.set_key(value) == PageCodec::KeyChange::refused) {
      args[0] = text_result("the key of a database in use cannot change");
      return SQLITE_ERROR;
    }
    forget_page1(st);
    int rc = apply_layout(st, &args[0]);
    if (rc != SQLITE_OK) return rc;
    args[0] = text_result("ok");
    return SQLITE_OK;
  }
  if (is("rekey")) {
    args[0] = text_result("rekey is not supported");
    return SQLITE_ERROR;
  }
  if (is("cipher_version")) {
    if (codec.has_key()) args[0] = text_result(kCipherVersion);
    return SQLITE_OK;
  }
  if (is("cipher_compatibility")) {
    if (value == nullptr) {
      args[0] = sqlite3_mprintf("%d", codec.settings().compatibility);
      return SQLITE_OK;
    }
    int version = 0;
    CipherSettings settings;
    if (parse_int(value, version)) settings = CipherSettings::for_compatibility(version);
    if (settings.compatibility == 0) {
      args[0] = text_result("cipher_compatibility must be 3 or 4");
      return SQLITE_ERROR;
    }
    return set_settings(st, settings, &args[0]);
  }
  if (is("cipher_page_size")) {
    if (value == nullptr) {
      args[0] = sqlite3_mprintf("%d", codec.page_size());
      return SQLITE_OK;
    }
    int size = 0;
    if (!parse_int(value, size) || size < 512 || size > 65536 || (size & (size - 1)) != 0) {
      args[0] = text_result("cipher_page_size must be a power of two from 512 to 65536");
      return SQLITE_ERROR;
    }
    CipherSettings settings = codec.settings();
    settings.page_size = size;
    return set_settings(st, settings, &args[0]);
  }
  if (is("kdf_iter")) {
    if (value == nullptr) {
      args[0] = sqlite3_mprintf("%d", codec.settings().kdf_iter);
      return SQLITE_OK;
    }
    int iterations = 0;
    if (!parse_int(value, iterations) || iterations < 1) {
      args[0] = text_result("kdf_iter must be a positive number");
      return SQLITE_ERROR;
    }
    CipherSettings settings = codec.settings();
    settings.kdf_iter = iterations;
    return set_settings(st, settings, &args[0]);
  }
  if (is("cipher_hmac_algorithm") || is("cipher_kdf_algorithm")) {
    const bool hmac = is("cipher_hmac_algorithm");
    CipherSettings settings = codec.settings();
    if (value == nullptr) {
      args[0] = text_result(hmac ? hmac_name(settings.hmac) : kdf_name(settings.kdf));
      return SQLITE_OK;
    }
    if (!(hmac ? parse_hmac_name(value, settings.hmac) : parse_kdf_name(value, settings.kdf))) {
      args[0] = sqlite3_mprintf("unknown %s", name);
      return SQLITE_ERROR;
    }
    return set_settings(st, settings, &args[0]);
  }
  // Logging has nowhere to go, and memory security is always on (the zeroing allocator).
  if (is("cipher_log_level") || is("cipher_log") || is("cipher_memory_security")) return SQLITE_OK;
  // The only layout is the default one: page 1 keeps the salt, never a header, in the clear. Asking for
  // another must fail rather than be ignored, or the file would silently get a layout its peer can't read.
  if (is("cipher_plaintext_header_size")) {
    int size = -1;
    if (value == nullptr) {
      args[0] = text_result("0");
      return SQLITE_OK;
    }
    if (parse_int(value, size) && size == 0) return SQLITE_OK;
    args[0] = text_result("cipher_plaintext_header_size other than 0 is not supported");
    return SQLITE_ERROR;
  }
  if (is("cipher_salt")) {
    if (value != nullptr) {
      args[0] = text_result("cipher_salt cannot be set: the salt is stored in the database");
      return SQLITE_ERROR;
    }
    if (!codec.has_key()) return SQLITE_OK;
    int rc = codec.ensure_keys(os_file(f));
    if (rc != SQLITE_OK) return rc;
    static constexpr char kHex[] = "0123456789abcdef";
    char hex[2 * kSaltSize + 1] = {};
    for (std::size_t i = 0; i < kSaltSize; ++i) {
      hex[2 * i] = kHex[codec.salt()[i] >> 4];
      hex[2 * i + 1] = kHex[codec.salt()[i] & 15];
    }
    args[0] = text_result(hex);
    return SQLITE_OK;
  }
  if (is("cipher_integrity_check")) {
    if (!codec.has_key()) return SQLITE_OK;
    return integrity_check(f, st, &args[0]);
  }
  return SQLITE_NOTFOUND;
}

int main_file_control(sqlite3_file* f, int op, void* arg) {
  auto& st = state_of<MainState>(f);
  switch (op) {
    case SQLITE_FCNTL_PRAGMA: {
      int rc = main_pragma(f, st, static_cast<char**>(arg));
      if (rc != SQLITE_NOTFOUND) return rc;
      break;
    }
    case SQLITE_FCNTL_MMAP_SIZE:
      *static_cast<sqlite3_int64*>(arg) = 0;
      return SQLITE_OK;
    case kCipherLayoutFileControl: {
      if (!st.codec.has_key()) return SQLITE_NOTFOUND;
      auto* layout = static_cast<int*>(arg);
      layout[0] = st.codec.page_size();
      layout[1] = st.codec.reserve();
      return SQLITE_OK;
    }
    default:
      break;
  }
  return forward_file_control(f, op, arg);
}

int main_truncate(sqlite3_file* f, sqlite3_int64 size) {
  forget_page1(state_of<MainState>(f));
  return forward_truncate(f, size);
}

const sqlite3_io_methods g_main_methods = {
    2,
    main_close,
    main_read,
    main_write,
    main_truncate,
    forward_sync,
    forward_file_size,
    forward_lock,
    forward_unlock,
    forward_check_reserved_lock,
    main_file_control,
    forward_sector_size,
    forward_device_characteristics,
    forward_shm_map,
    forward_shm_lock,
    forward_shm_barrier,
    forward_shm_unmap,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Rollback journals. SQLite writes a record as three writes (page number, page image, checksum);
// the image is stored encrypted, and the checksum, a sum of sampled bytes of the image, is shifted
// so that it sums the stored ciphertext, as the journals of SQLCipher do.

struct JournalState {
  PageCodec* codec = nullptr;
  sqlite3_file* database = nullptr;  // the main database's OS file, where the salt lives
  sqlite3_int64 pgno_offset = -1;    // offset of the last 4-byte write: a record's page number
  std::uint32_t pgno = 0;
  sqlite3_int64 image_offset = -1;   // offset of the last encrypted image, awaiting its checksum
  std::uint32_t write_shift = 0;
  sqlite3_int64 read_offset = -1;    // offset of the last image read, whose checksum comes next
  std::uint32_t read_shift = 0;
  Scratch scratch;
};

std::uint32_t sampled_sum(const std::uint8_t* page, int page_size) {
  std::uint32_t sum = 0;
  for (int i = page_size - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

// The page number SQLite writes before a super-journal name (the locking page, never journaled).
std::uint32_t super_journal_marker(int page_size) {
  return static_cast<std::uint32_t>(0x40000000 / page_size + 1);
}

int journal_close(sqlite3_file* f) {
  int rc = forward_close(f);
  delete &state_of<JournalState>(f);
  reinterpret_cast<ShimFile*>(f)->state = nullptr;
  return rc;
}

int journal_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto& st = state_of<JournalState>(f);
  PageCodec& codec = *st.codec;
  if (!codec.has_key()) return forward_write(f, buf, amt, off);
  const int page = codec.page_size();
  const auto* in = static_cast<const std::uint8_t*>(buf);
  if (amt == 4) {
    if (st.image_offset >= 0 && off == st.image_offset + page) {
      std::uint8_t checksum[4];
      put_be32(checksum, get_be32(in) + st.write_shift);
      st.image_offset = -1;
      return forward_write(f, checksum, 4, off);
    }
    st.pgno = get_be32(in);
    st.pgno_offset = off;
    st.image_offset = -1;
    return forward_write(f, buf, amt, off);
  }
  if (st.pgno_offset >= 0 && off == st.pgno_offset + 4 && st.pgno != super_journal_marker(page) && amt >= 512) {
    st.pgno_offset = -1;
    // A record of another page size (a page-size change) would go to disk in the clear. Shorter
    // writes after a 4-byte one are the super-journal trailer (length, checksum, magic).
    if (amt != page) return SQLITE_IOERR_WRITE;
    int rc = codec.ensure_keys(st.database);
    if (rc != SQLITE_OK) return rc;
    st.scratch.fit(static_cast<std::size_t>(page));
    if (!codec.encode(st.pgno, in, st.scratch.a.data())) return SQLITE_IOERR_WRITE;
    st.write_shift = sampled_sum(st.scratch.a.data(), page) - sampled_sum(in, page);
    st.image_offset = off;
    return forward_write(f, st.scratch.a.data(), page, off);
  }
  st.pgno_offset = -1;
  return forward_write(f, buf, amt, off);
}

int journal_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  auto& st = state_of<JournalState>(f);
  PageCodec& codec = *st.codec;
  if (!codec.has_key()) return forward_read(f, buf, amt, off);
  const int page = codec.page_size();
  auto* out = static_cast<std::uint8_t*>(buf);
  if (amt == page && off >= 4) {
    st.read_offset = -1;
    std::uint8_t pgno_bytes[4];
    int rc = forward_read(f, pgno_bytes, 4, off - 4);
    if (rc != SQLITE_OK) return rc;
    if (get_be32(pgno_bytes) == super_journal_marker(page)) return forward_read(f, buf, amt, off);
    st.scratch.fit(static_cast<std::size_t>(page));
    rc = forward_read(f, st.scratch.a.data(), page, off);
    if (rc != SQLITE_OK) {
      if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, static_cast<std::size_t>(amt));
      return rc;
    }
    rc = codec.ensure_keys(st.database);
    if (rc != SQLITE_OK) return rc;
    if (codec.decode(get_be32(pgno_bytes), st.scratch.a.data(), out) == PageCheck::failed) {
      // Ends playback here, as a torn record does; a forged checksum cannot make SQLite take it.
      return SQLITE_IOERR_SHORT_READ;
    }
    st.read_shift = sampled_sum(out, page) - sampled_sum(st.scratch.a.data(), page);
    st.read_offset = off;
    return SQLITE_OK;
  }
  if (amt == 4 && st.read_offset >= 0 && off == st.read_offset + page) {
    st.read_offset = -1;
    int rc = forward_read(f, buf, amt, off);
    if (rc == SQLITE_OK) put_be32(out, get_be32(out) + st.read_shift);
    return rc;
  }
  return forward_read(f, buf, amt, off);
}

const sqlite3_io_methods g_journal_methods = {
    2,
    journal_close,
    journal_read,
    journal_write,
    forward_truncate,
    forward_sync,
    forward_file_size,
    forward_lock,
    forward_unlock,
    forward_check_reserved_lock,
    forward_file_control,
    forward_sector_size,
    forward_device_characteristics,
    forward_shm_map,
    forward_shm_lock,
    forward_shm_barrier,
    forward_shm_unmap,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// WAL files. Frames are stored encrypted, and the shim owns their checksums: SQLite sums its own
// plaintext (including reserve bytes the codec replaces), which no reader could reproduce, so each
// frame is assembled here, encrypted, and summed over the ciphertext, chained from the frame before
// it on disk. Recovery reads get checksums translated back into the plaintext domain.

struct WalState {
  PageCodec* codec = nullptr;
  sqlite3_file* database = nullptr;

  // The frame being assembled from SQLite's writes (header, then page; either may come in two
  // pieces around a sync). 0 when none.
  sqlite3_int64 pending_frame = 0;
  int pending_length = 0;
  WipedBytes pending;

  // The frame of the last whole-frame read outside recovery: SQLite rewrites that frame's header next.
  sqlite3_int64 reread_frame = 0;

  // Recovery reads the header, then frames in order; the cursor follows them. 0 when not recovering.
  sqlite3_int64 recovery_next = 0;
  std::uint32_t cipher_sum[2] = {0, 0};
  std::uint32_t plain_sum[2] = {0, 0};

  int big_endian = -1;  // from the WAL header's magic; -1 until seen
  Scratch scratch;
};

void wal_checksum(bool big_endian, const std::uint8_t* data, int size, std::uint32_t sum[2]) {
  std::uint32_t s1 = sum[0];
  std::uint32_t s2 = sum[1];
  for (int i = 0; i < size; i += 8) {
    std::uint32_t x0;
    std::uint32_t x1;
    if (big_endian) {
      x0 = get_be32(data + i);
      x1 = get_be32(data + i + 4);
    } else {
      std::memcpy(&x0, data + i, 4);
      std::memcpy(&x1, data + i + 4, 4);
      if constexpr (std::endian::native == std::endian::big) {
        x0 = __builtin_bswap32(x0);
        x1 = __builtin_bswap32(x1);
      }
    }
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
  sum[0] = s1;
  sum[1] = s2;
}

sqlite3_int64 frame_offset(sqlite3_int64 frame, int page) {
  return kWalHeaderSize + (frame - 1) * (kWalFrameHeaderSize + page);
}

// The checksum a frame chains from: the previous frame's, or the WAL header's for frame 1.
int chain_start(sqlite3_file* f, WalState& st, sqlite3_int64 frame, std::uint32_t sum[2]) {
  const int page = st.codec->page_size();
  std::uint8_t bytes[kWalHeaderSize];
  if (frame == 1 || st.big_endian < 0) {
    int rc = forward_read(f, bytes, kWalHeaderSize, 0);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    st.big_endian = bytes[3] & 1;
    if (frame == 1) {
      sum[0] = get_be32(bytes + 24);
      sum[1] = get_be32(bytes + 28);
      return SQLITE_OK;
    }
  }
  int rc = forward_read(f, bytes, 8, frame_offset(frame - 1, page) + 16);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  sum[0] = get_be32(bytes);
  sum[1] = get_be32(bytes + 4);
  return SQLITE_OK;
}

// Writes frame `frame`: `header` (24 bytes, SQLite's) and `plain` (a page) become header and
// ciphertext with the checksum over the ciphertext.
int emit_frame(sqlite3_file* f, WalState& st, sqlite3_int64 frame, const std::uint8_t* header,
               const std::uint8_t* plain) {
  PageCodec& codec = *st.codec;
  const int page = codec.page_size();
  const std::uint32_t pgno = get_be32(header);
  if (pgno == 0) return SQLITE_IOERR_WRITE;
  if (pgno == 1 && !page1_matches(plain, codec)) return SQLITE_IOERR_WRITE;
  int rc = codec.ensure_keys(st.database);
  if (rc != SQLITE_OK) return rc;
  st.scratch.fit(static_cast<std::size_t>(kWalFrameHeaderSize + page));
  std::uint8_t* out = st.scratch.a.data();
  std::memcpy(out, header, kWalFrameHeaderSize);
  if (!codec.encode(pgno, plain, out + kWalFrameHeaderSize)) return SQLITE_IOERR_WRITE;
  std::uint32_t sum[2];
  rc = chain_start(f, st, frame, sum);
  if (rc != SQLITE_OK) return rc;
  wal_checksum(st.big_endian == 1, out, 8, sum);
  wal_checksum(st.big_endian == 1, out + kWalFrameHeaderSize, page, sum);
  put_be32(out + 16, sum[0]);
  put_be32(out + 20, sum[1]);
  rc = forward_write(f, out, kWalFrameHeaderSize + page, frame_offset(frame, page));
  if (rc == SQLITE_OK && pgno == 1) codec.page1_written();
  return rc;
}

// A header-only write (SQLite re-summing frames after in-place overwrites): the checksum is
// recomputed over the frame's ciphertext on disk.
int emit_header(sqlite3_file* f, WalState& st, sqlite3_int64 frame, const std::uint8_t* header) {
  const int page = st.codec->page_size();
  st.scratch.fit(static_cast<std::size_t>(kWalFrameHeaderSize + page));
  std::uint8_t* stored = st.scratch.a.data();
  int rc = forward_read(f, stored, page, frame_offset(frame, page) + kWalFrameHeaderSize);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  std::uint8_t out[kWalFrameHeaderSize];
  std::memcpy(out, header, kWalFrameHeaderSize);
  std::uint32_t sum[2];
  rc = chain_start(f, st, frame, sum);
  if (rc != SQLITE_OK) return rc;
  wal_checksum(st.big_endian == 1, out, 8, sum);
  wal_checksum(st.big_endian == 1, stored, page, sum);
  put_be32(out + 16, sum[0]);
  put_be32(out + 20, sum[1]);
  return forward_write(f, out, kWalFrameHeaderSize, frame_offset(frame, page));
}

// Settles a frame assembly before any other operation on the file. SQLite always completes a frame
// it starts, so a leftover piece is never written in the clear: it fails the operation instead.
int flush_pending(sqlite3_file* f, WalState& st) {
  if (st.pending_frame == 0) return SQLITE_OK;
  const sqlite3_int64 frame = st.pending_frame;
  const int length = st.pending_length;
  st.pending_frame = 0;
  st.pending_length = 0;
  if (length == kWalFrameHeaderSize) return emit_header(f, st, frame, st.pending.data());
  return SQLITE_IOERR_WRITE;
}

int wal_close(sqlite3_file* f) {
  auto& st = state_of<WalState>(f);
  int flush_rc = st.codec->has_key() ? flush_pending(f, st) : SQLITE_OK;
  int rc = forward_close(f);
  delete &st;
  reinterpret_cast<ShimFile*>(f)->state = nullptr;
  return flush_rc != SQLITE_OK ? flush_rc : rc;
}

int wal_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto& st = state_of<WalState>(f);
  PageCodec& codec = *st.codec;
  if (!codec.has_key()) return forward_write(f, buf, amt, off);
  const auto* in = static_cast<const std::uint8_t*>(buf);
  const int page = codec.page_size();
  const int frame_size = kWalFrameHeaderSize + page;
  const sqlite3_int64 reread = st.reread_frame;
  st.reread_frame = 0;
  st.recovery_next = 0;

  if (off < kWalHeaderSize) {
    int rc = flush_pending(f, st);
    if (rc != SQLITE_OK) return rc;
    if (off == 0 && amt >= kWalHeaderSize) {
      if (get_be32(in + 8) != static_cast<std::uint32_t>(page)) return SQLITE_IOERR_WRITE;
      st.big_endian = in[3] & 1;
    }
    return forward_write(f, buf, amt, off);
  }
  const sqlite3_int64 frame = (off - kWalHeaderSize) / frame_size + 1;
  const int within = static_cast<int>((off - kWalHeaderSize) % frame_size);
  if (within + amt > frame_size) return SQLITE_IOERR_WRITE;

  if (st.pending_frame == frame && within == st.pending_length) {
    // The next piece of the frame being assembled.
  } else if (within == 0) {
    int rc = flush_pending(f, st);
    if (rc != SQLITE_OK) return rc;
    st.pending_frame = frame;
    st.pending_length = 0;
  } else if (within == kWalFrameHeaderSize && amt == page) {
    // SQLite rewrote a page of its open transaction in place: the header on disk stays.
    int rc = flush_pending(f, st);
    if (rc != SQLITE_OK) return rc;
    std::uint8_t header[kWalFrameHeaderSize];
    rc = forward_read(f, header, kWalFrameHeaderSize, frame_offset(frame, page));
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    return emit_frame(f, st, frame, header, in);
  } else {
    return SQLITE_IOERR_WRITE;
  }

  st.pending.resize(static_cast<std::size_t>(frame_size));
  std::memcpy(st.pending.data() + within, in, static_cast<std::size_t>(amt));
  st.pending_length += amt;
  if (st.pending_length == kWalFrameHeaderSize && reread == frame) {
    st.pending_frame = 0;
    st.pending_length = 0;
    return emit_header(f, st, frame, st.pending.data());
  }
  if (st.pending_length == frame_size) {
    st.pending_frame = 0;
    st.pending_length = 0;
    int rc = emit_frame(f, st, frame, st.pending.data(), st.pending.data() + kWalFrameHeaderSize);
    OPENSSL_cleanse(st.pending.data(), st.pending.size());
    return rc;
  }
  return SQLITE_OK;
}

// A frame read during recovery: checked against the ciphertext chain, decrypted, and given the
// checksum SQLite will compute over what it receives. The first frame that fails ends the log.
void translate_recovery_frame(WalState& st, sqlite3_int64 frame, std::uint8_t* buf) {
  PageCodec& codec = *st.codec;
  const int page = codec.page_size();
  const bool big = st.big_endian == 1;
  std::uint8_t* image = buf + kWalFrameHeaderSize;
  std::uint32_t cipher[2] = {st.cipher_sum[0], st.cipher_sum[1]};
  wal_checksum(big, buf, 8, cipher);
  wal_checksum(big, image, page, cipher);
  const std::uint32_t pgno = get_be32(buf);
  bool valid = pgno != 0 && cipher[0] == get_be32(buf + 16) && cipher[1] == get_be32(buf + 20);
  std::uint8_t* plain = st.scratch.b.data();
  if (valid) valid = codec.decode(pgno, image, plain) == PageCheck::ok;
  if (!valid) std::memset(plain, 0, static_cast<std::size_t>(page));
  std::uint32_t sum[2] = {st.plain_sum[0], st.plain_sum[1]};
  wal_checksum(big, buf, 8, sum);
  wal_checksum(big, plain, page, sum);
  std::memcpy(image, plain, static_cast<std::size_t>(page));
  if (valid) {
    st.cipher_sum[0] = cipher[0];
    st.cipher_sum[1] = cipher[1];
    st.plain_sum[0] = sum[0];
    st.plain_sum[1] = sum[1];
    st.recovery_next = frame + 1;
  } else {
    sum[0] ^= 1;  // guaranteed not to verify
    st.recovery_next = 0;
  }
  put_be32(buf + 16, sum[0]);
  put_be32(buf + 20, sum[1]);
}

int wal_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  auto& st = state_of<WalState>(f);
  PageCodec& codec = *st.codec;
  if (!codec.has_key()) return forward_read(f, buf, amt, off);
  int rc = flush_pending(f, st);
  if (rc != SQLITE_OK) return rc;
  st.reread_frame = 0;
  auto* out = static_cast<std::uint8_t*>(buf);
  const int page = codec.page_size();
  const int frame_size = kWalFrameHeaderSize + page;

  if (off == 0 && amt == kWalHeaderSize) {
    rc = forward_read(f, buf, amt, off);
    if (rc == SQLITE_OK) {
      st.big_endian = out[3] & 1;
      st.recovery_next = 1;
      st.cipher_sum[0] = st.plain_sum[0] = get_be32(out + 24);
      st.cipher_sum[1] = st.plain_sum[1] = get_be32(out + 28);
    }
    return rc;
  }
  if (off < kWalHeaderSize) return forward_read(f, buf, amt, off);
  const sqlite3_int64 frame = (off - kWalHeaderSize) / frame_size + 1;
  const int within = static_cast<int>((off - kWalHeaderSize) % frame_size);

  if (within == 0 && amt == frame_size) {
    rc = forward_read(f, buf, amt, off);
    if (rc != SQLITE_OK) return rc;
    rc = codec.ensure_keys(st.database);
    if (rc != SQLITE_OK) return rc;
    st.scratch.fit(static_cast<std::size_t>(frame_size));
    if (frame == st.recovery_next) {
      translate_recovery_frame(st, frame, out);
    } else {
      // walRewriteChecksums: it only needs the page; its checksums are replaced on write anyway.
      st.reread_frame = frame;
      std::uint8_t* plain = st.scratch.b.data();
      codec.decode(get_be32(out), out + kWalFrameHeaderSize, plain);
      std::memcpy(out + kWalFrameHeaderSize, plain, static_cast<std::size_t>(page));
    }
    return SQLITE_OK;
  }
  if (within == kWalFrameHeaderSize && amt == page) {
    st.scratch.fit(static_cast<std::size_t>(frame_size));
    std::uint8_t* stored = st.scratch.a.data();
    rc = forward_read(f, stored, frame_size, frame_offset(frame, page));
    if (rc == SQLITE_IOERR_SHORT_READ) {
      std::memset(out, 0, static_cast<std::size_t>(amt));
      return rc;
    }
    if (rc != SQLITE_OK) return rc;
    rc = codec.ensure_keys(st.database);
    if (rc != SQLITE_OK) return rc;
    const std::uint32_t pgno = get_be32(stored);
    if (codec.decode(pgno, stored + kWalFrameHeaderSize, out) == PageCheck::failed && pgno != 1) {
      return SQLITE_IOERR_DATA;
    }
    return SQLITE_OK;
  }
  return forward_read(f, buf, amt, off);
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto& st = state_of<WalState>(f);
  if (st.codec->has_key()) {
    int rc = flush_pending(f, st);
    if (rc != SQLITE_OK) return rc;
  }
  st.recovery_next = 0;
  return forward_truncate(f, size);
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto& st = state_of<WalState>(f);
  if (st.codec->has_key()) {
    int rc = flush_pending(f, st);
    if (rc != SQLITE_OK) return rc;
  }
  return forward_file_size(f, size);
}

// The frames of the current log (those carrying the WAL header's salts) that do not authenticate,
// whether or not their checksums still chain: a frame changed on disk shows here even when recovery
// would only have ended the log before it. The WAL is opened on its own: the connection may not have
// opened it yet.
int check_wal_frames(MainState& st, std::string& report) {
  if (st.name == nullptr) return SQLITE_OK;
  const char* wal_name = sqlite3_filename_wal(st.name);
  int exists = 0;
  int rc = g_base_vfs->xAccess(g_base_vfs, wal_name, SQLITE_ACCESS_EXISTS, &exists);
  if (rc != SQLITE_OK || exists == 0) return rc;
  std::vector<std::max_align_t> storage(static_cast<std::size_t>(g_base_vfs->szOsFile) / sizeof(std::max_align_t) + 1);
  auto* wal = reinterpret_cast<sqlite3_file*>(storage.data());
  wal->pMethods = nullptr;
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL;
  rc = g_base_vfs->xOpen(g_base_vfs, wal_name, wal, flags, &flags);
  if (rc != SQLITE_OK) {
    if (wal->pMethods != nullptr) wal->pMethods->xClose(wal);
    return rc;
  }

  PageCodec& codec = st.codec;
  const int page = codec.page_size();
  const int frame_size = kWalFrameHeaderSize + page;
  std::uint8_t header[kWalHeaderSize];
  rc = wal->pMethods->xRead(wal, header, kWalHeaderSize, 0);
  std::uint32_t sum[2] = {0, 0};
  if (rc == SQLITE_OK) wal_checksum((header[3] & 1) != 0, header, kWalHeaderSize - 8, sum);
  // No log, or one SQLite itself would discard whole.
  const bool usable = rc == SQLITE_OK && (get_be32(header) & ~1u) == 0x377f0682 &&
                      get_be32(header + 8) == static_cast<std::uint32_t>(page) && sum[0] == get_be32(header + 24) &&
                      sum[1] == get_be32(header + 28);
  Scratch scratch;
  scratch.fit(static_cast<std::size_t>(frame_size));
  for (sqlite3_int64 frame = 1; usable; ++frame) {
    std::uint8_t* stored = scratch.a.data();
    rc = wal->pMethods->xRead(wal, stored, frame_size, frame_offset(frame, page));
    // Frames of an earlier log, left behind after a restart, carry other salts.
    if (rc != SQLITE_OK || std::memcmp(stored + 8, header + 16, 8) != 0) break;
    const std::uint32_t pgno = get_be32(stored);
    if (pgno == 0 || codec.decode(pgno, stored + kWalFrameHeaderSize, scratch.b.data()) == PageCheck::failed) {
      if (!report.empty()) report += '\n';
      report += "HMAC verification failed for WAL frame " + std::to_string(frame) + " (page " +
                std::to_string(pgno) + ")";
    }
  }
  wal->pMethods->xClose(wal);
  return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

const sqlite3_io_methods g_wal_methods = {
    2,
    wal_close,
    wal_read,
    wal_write,
    wal_truncate,
    forward_sync,  // a frame split around the sync point stays pending across it
    wal_file_size,
    forward_lock,
    forward_unlock,
    forward_check_reserved_lock,
    forward_file_control,
    forward_sector_size,
    forward_device_characteristics,
    forward_shm_map,
    forward_shm_lock,
    forward_shm_barrier,
    forward_shm_unmap,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Temporary files (temp databases, sorter, statement journals, transient tables) live in memory:
// on disk they would be plaintext copies of the data. Wiped when they shrink or close.


struct MemoryState {
  WipedBytes data;
};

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
  int rc = g_base_vfs->xOpen(g_base_vfs, name, os, flags, out_flags);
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
  return g_base_vfs->xDelete(g_base_vfs, name, sync_dir);
}
int engine_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base_vfs->xAccess(g_base_vfs, name, flags, out);
}
int engine_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_base_vfs->xFullPathname(g_base_vfs, name, size, out);
}
void* engine_dl_open(sqlite3_vfs*, const char* name) { return g_base_vfs->xDlOpen(g_base_vfs, name); }
void engine_dl_error(sqlite3_vfs*, int size, char* out) { g_base_vfs->xDlError(g_base_vfs, size, out); }
void (*engine_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base_vfs->xDlSym(g_base_vfs, handle, symbol);
}
void engine_dl_close(sqlite3_vfs*, void* handle) { g_base_vfs->xDlClose(g_base_vfs, handle); }
int engine_randomness(sqlite3_vfs*, int size, char* out) {
  return g_base_vfs->xRandomness(g_base_vfs, size, out);
}
int engine_sleep(sqlite3_vfs*, int micros) { return g_base_vfs->xSleep(g_base_vfs, micros); }
int engine_current_time(sqlite3_vfs*, double* out) { return g_base_vfs->xCurrentTime(g_base_vfs, out); }
int engine_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_base_vfs->xGetLastError ? g_base_vfs->xGetLastError(g_base_vfs, size, out) : 0;
}
int engine_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base_vfs->xCurrentTimeInt64(g_base_vfs, out);
}
int engine_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_base_vfs->xSetSystemCall(g_base_vfs, name, call);
}
sqlite3_syscall_ptr engine_get_system_call(sqlite3_vfs*, const char* name) {
  return g_base_vfs->xGetSystemCall(g_base_vfs, name);
}
const char* engine_next_system_call(sqlite3_vfs*, const char* name) {
  return g_base_vfs->xNextSystemCall(g_base_vfs, name);
}

}  // namespace vfs_detail

using namespace vfs_detail;

int register_engine_vfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return SQLITE_ERROR;
  if (sqlite3_vfs_find(kEngineVfsName) != nullptr) return SQLITE_OK;
  g_base_vfs = base;
  sqlite3_vfs& vfs = g_engine_vfs;
  vfs.iVersion = std::min(base->iVersion, 3);
  vfs.szOsFile = kOsFileOffset + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = kEngineVfsName;
  vfs.pAppData = nullptr;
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

}  // namespace tavrin::database::engine
