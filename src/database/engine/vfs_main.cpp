// Main database files of the engine's VFS: pages decrypted on read and encrypted on write, page 1
// remembered while it stays unchanged on disk, and the cipher pragmas answered for the connection.
#include <charconv>
#include <cstring>
#include <string>

#include "database/engine/engine.hpp"
#include "database/engine/vfs_files.hpp"

namespace tavrin::database::engine::vfs_detail {

void forget_page1(MainState& st) {
  if (!st.page1_plain.empty()) OPENSSL_cleanse(st.page1_plain.data(), st.page1_plain.size());
  st.page1_plain.clear();
  st.page1_reserve.clear();
}

int main_close(sqlite3_file* f) {
  auto& st = state_of<MainState>(f);
  st.last_frame.forget();
  if (st.wal != nullptr) state_of<WalState>(st.wal).main_wal = nullptr;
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
    const std::uint8_t* stored = st.last_frame.stored_form_of(pgno, in + done, codec);
    if (stored == nullptr) {
      if (!codec.encode(pgno, in + done, st.scratch.a.data())) return SQLITE_IOERR_WRITE;
      stored = st.scratch.a.data();
    }
    rc = os->pMethods->xWrite(os, stored, static_cast<int>(page), off + done);
    st.last_frame.forget();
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

// Slot 0 is the WAL write lock.
int main_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  auto& st = state_of<MainState>(f);
  if (offset == 0 && n > 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
    ++st.write_lock_turns;
    // Frames held back past a commit belong to a transaction that never committed; they still go out
    // in order before another writer may take the log.
    if ((flags & SQLITE_SHM_UNLOCK) != 0 && st.wal != nullptr) (void)flush_wal_batch(st.wal);
  }
  return forward_shm_lock(f, offset, n, flags);
}

constinit const sqlite3_io_methods g_main_methods =
    ForwardingMethods{.close = main_close, .read = main_read, .write = main_write, .truncate = main_truncate,
                      .file_control = main_file_control, .shm_lock = main_shm_lock}.table();

}  // namespace tavrin::database::engine::vfs_detail
