// Rollback journals. SQLite writes a record as three writes (page number, page image, checksum);
// the image is stored encrypted, and the checksum, a sum of sampled bytes of the image, is shifted
// so that it sums the stored ciphertext, as the journals of SQLCipher do.
#include <cstring>

#include "database/engine/vfs_files.hpp"

namespace tavrin::database::engine::vfs_detail {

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

constinit const sqlite3_io_methods g_journal_methods =
    ForwardingMethods{.close = journal_close, .read = journal_read, .write = journal_write}.table();

}  // namespace tavrin::database::engine::vfs_detail
