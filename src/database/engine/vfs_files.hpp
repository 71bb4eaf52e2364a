// The pieces the engine's VFS shares between its kinds of file: the shim's header before each OS file,
// the wiping buffers, the forwarding methods every kind falls back on, each kind's state and the method
// tables the open hands out. Only the VFS's own sources, and its tests, include it.
#pragma once

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/engine/codec.hpp"
#include "database/engine/internal.hpp"

namespace tavrin::database::engine::vfs_detail {

inline constexpr int kWalHeaderSize = 32;
inline constexpr int kWalFrameHeaderSize = 24;
inline constexpr const char* kCipherVersion = "4.x compatible";

// Carries the WAL checksum `sum` over `size` bytes (a multiple of 8), their words big-endian or
// little-endian as the log's magic says (vfs_wal.cpp).
void wal_checksum(bool big_endian, const std::uint8_t* data, int size, std::uint32_t sum[2]);

// The OS VFS this one wraps, kept in the registered VFS when it is registered.
sqlite3_vfs* base_vfs();

// What SQLite allocates for every file of this VFS: our header, then the OS file.
struct ShimFile {
  sqlite3_file base;
  void* state;
};
inline constexpr int kOsFileOffset = (sizeof(ShimFile) + 7) / 8 * 8;

inline sqlite3_file* os_file(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOsFileOffset);
}
template <class State>
inline State& state_of(sqlite3_file* file) {
  return *static_cast<State*>(reinterpret_cast<ShimFile*>(file)->state);
}

inline std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Page size and reserve byte of a plaintext page 1, as SQLite wrote them into its header.
inline bool page1_matches(const std::uint8_t* page, const PageCodec& codec) {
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
    wipe(p, n * sizeof(T));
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

// Pass-through forwarding to the OS file (vfs.cpp).
int forward_close(sqlite3_file* f);
int forward_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off);
int forward_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off);
int forward_truncate(sqlite3_file* f, sqlite3_int64 size);
int forward_sync(sqlite3_file* f, int flags);
int forward_file_size(sqlite3_file* f, sqlite3_int64* size);
int forward_lock(sqlite3_file* f, int level);
int forward_unlock(sqlite3_file* f, int level);
int forward_check_reserved_lock(sqlite3_file* f, int* out);
int forward_file_control(sqlite3_file* f, int op, void* arg);
int forward_sector_size(sqlite3_file* f);
int forward_device_characteristics(sqlite3_file* f);
int forward_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out);
int forward_shm_lock(sqlite3_file* f, int offset, int n, int flags);
void forward_shm_barrier(sqlite3_file* f);
int forward_shm_unmap(sqlite3_file* f, int delete_flag);

// The method table of a kind of file that sits on an OS file: every method forwards unless the kind
// names its own, as in `ForwardingMethods{.read = journal_read}.table()`.
struct ForwardingMethods {
  int (*close)(sqlite3_file*) = forward_close;
  int (*read)(sqlite3_file*, void*, int, sqlite3_int64) = forward_read;
  int (*write)(sqlite3_file*, const void*, int, sqlite3_int64) = forward_write;
  int (*truncate)(sqlite3_file*, sqlite3_int64) = forward_truncate;
  int (*sync)(sqlite3_file*, int) = forward_sync;
  int (*file_size)(sqlite3_file*, sqlite3_int64*) = forward_file_size;
  int (*file_control)(sqlite3_file*, int, void*) = forward_file_control;
  int (*shm_lock)(sqlite3_file*, int, int, int) = forward_shm_lock;

  // Version 2: the shared-memory methods for WAL, and no xFetch, so SQLite never maps a file into
  // memory (a mapping would hand SQLite the stored ciphertext).
  constexpr sqlite3_io_methods table() const {
    return {2,
            close,
            read,
            write,
            truncate,
            sync,
            file_size,
            forward_lock,
            forward_unlock,
            forward_check_reserved_lock,
            file_control,
            forward_sector_size,
            forward_device_characteristics,
            forward_shm_map,
            shm_lock,
            forward_shm_barrier,
            forward_shm_unmap,
            nullptr,
            nullptr};
  }
};

// The method tables of each kind of file: pass-through (vfs.cpp), main databases (vfs_main.cpp), rollback
// journals (vfs_journal.cpp), WAL files (vfs_wal.cpp) and temporary files in memory (vfs_memory.cpp).
extern const sqlite3_io_methods g_passthrough_methods;
extern const sqlite3_io_methods g_main_methods;
extern const sqlite3_io_methods g_journal_methods;
extern const sqlite3_io_methods g_wal_methods;
extern const sqlite3_io_methods g_memory_methods;

// The stored image of the WAL frame read last and the page it decrypted to. A checkpoint reads a frame's
// page and writes that same page to the database file; the stored image is then already the file's form
// (the MAC binds the page number, the same in both places, and the keys are the same), so it is written
// as it is instead of being encrypted again. Page 1 is left out: its salt bytes are not authenticated.
struct LastFrame {
  std::uint32_t pgno = 0;  // 0 when none
  std::uint64_t key_generation = 0;
  WipedBytes plain;
  std::vector<std::uint8_t> stored;

  void forget() {
    if (pgno == 0) return;
    pgno = 0;
    wipe(plain.data(), plain.size());
  }
  // The stored image of `page`, when `page` is exactly the page remembered for `pgno` under these keys.
  const std::uint8_t* stored_form_of(std::uint32_t page_number, const std::uint8_t* page, const PageCodec& codec) const {
    if (pgno == 0 || page_number != pgno || key_generation != codec.key_generation() ||
        plain.size() != static_cast<std::size_t>(codec.page_size())) {
      return nullptr;
    }
    if (std::memcmp(page, plain.data(), plain.size()) != 0) return nullptr;
    return stored.data();
  }
};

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
  LastFrame last_frame;
  // Raised on every exclusive take and release of the WAL write lock: while it stands, no other
  // connection can have written the log since this one last did.
  std::uint64_t write_lock_turns = 0;
  // The connection's open WAL file, whose held-back frames go out before the write lock is let go.
  sqlite3_file* wal = nullptr;
};

// Drops the remembered page 1 (vfs_main.cpp).
void forget_page1(MainState& st);
// A whole decimal integer (vfs_main.cpp).
bool parse_int(const char* text, int& out);
// Applies the page layout to a keyed main database of a known connection (vfs_main.cpp).
int apply_layout(MainState& st, char** message);
// The integrity report's lines for WAL frames that do not authenticate (vfs_wal.cpp).
int check_wal_frames(MainState& st, std::string& report);
// Writes the frames a WAL file holds back (vfs_wal.cpp).
int flush_wal_batch(sqlite3_file* wal);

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

struct WalState {
  PageCodec* codec = nullptr;
  sqlite3_file* database = nullptr;
  LastFrame* last_frame = nullptr;  // the main database's

  // The frame being assembled from SQLite's writes (header, then page; either may come in two
  // pieces around a sync), right behind the held-back frames in `batch`, so that it joins them without
  // a copy. 0 when none. A frame that does not extend the held-back ones is written alone.
  sqlite3_int64 pending_frame = 0;
  int pending_length = 0;
  bool pending_alone = false;

  // The frame of the last whole-frame read outside recovery: SQLite rewrites that frame's header next.
  sqlite3_int64 reread_frame = 0;

  // Recovery reads the header, then frames in order; the cursor follows them. 0 when not recovering.
  sqlite3_int64 recovery_next = 0;
  std::uint32_t cipher_sum[2] = {0, 0};
  std::uint32_t plain_sum[2] = {0, 0};

  int big_endian = -1;  // from the WAL header's magic; -1 until seen
  Scratch scratch;

  // The checksum of the frame this connection wrote last, so the next frame of the same write-lock
  // hold chains from it without reading it back. Valid only for the frame right after it, under the
  // same salts and the same turn of the write lock; 0 when unknown.
  const std::uint64_t* write_lock_turns = nullptr;
  sqlite3_int64 chained_frame = 0;
  std::uint64_t chained_turn = 0;
  std::uint8_t chained_salts[8] = {};
  std::uint32_t chained_sum[2] = {0, 0};

  // The last commit frame this connection wrote: its checksum, and the checksum SQLite gave it over its
  // plaintext. A committed frame stays as it is until the log restarts under new salts, so the first
  // frame of a later transaction that follows it chains from it without a read, whoever held the write
  // lock in between. SQLite chains its own sum from the log's last frame as the WAL index records it, so
  // a frame SQLite sums from this plaintext sum follows this very frame. 0 when unknown.
  sqlite3_int64 committed_frame = 0;
  std::uint8_t committed_salts[8] = {};
  std::uint32_t committed_sum[2] = {0, 0};
  std::uint32_t committed_plain_sum[2] = {0, 0};

  // Whole frames held back, SQLite's headers and plaintext pages, so that a transaction's frames are
  // encrypted side by side and reach the file in one write: they go out at the commit frame, before any
  // other operation on the file, before a sync and before the write lock is let go. `batch_offset` is
  // where the first byte goes. The frames are encrypted and summed where they lie, so the buffer holds
  // only ciphertext once written and needs no wipe; it keeps its size between transactions, so that
  // holding a frame back costs no zero-fill: `batch_length` is what it holds.
  WipedBytes batch;
  std::size_t batch_length = 0;
  sqlite3_int64 batch_offset = 0;
  sqlite3_file** main_wal = nullptr;  // the main database's pointer to this file, cleared at close
};

struct MemoryState {
  WipedBytes data;
};

}  // namespace tavrin::database::engine::vfs_detail
