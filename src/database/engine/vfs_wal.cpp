// WAL files. Frames are stored encrypted, and the shim owns their checksums: SQLite sums its own
// plaintext (including reserve bytes the codec replaces), which no reader could reproduce, so each
// frame is assembled here, encrypted, and summed over the ciphertext, chained from the frame before
// it on disk. Recovery reads get checksums translated back into the plaintext domain.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "database/engine/vfs_files.hpp"

namespace tavrin::database::engine::vfs_detail {

namespace checksum_detail {

// The WAL checksum as a step per 8 bytes: (s1, s2) becomes M (s1, s2) + (x0, x0 + x1), with
// M = [[1, 1], [1, 2]], everything modulo 2^32. Being linear, it splits into eight lanes that each take
// every eighth step, M^8 at a time, and add up at the end under the powers of M that remain.
struct Step {
  std::uint32_t a, b, c, d;  // [[a, b], [c, d]]
};

constexpr Step times(Step x, Step y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}

constexpr Step power(int n) {
  Step out{1, 0, 0, 1};
  for (int i = 0; i < n; ++i) out = times(out, Step{1, 1, 1, 2});
  return out;
}

constexpr int kLanes = 8;
constexpr std::size_t kChunk = 8 * kLanes;

void checksum_steps(bool big_endian, const std::uint8_t* data, std::size_t size, std::uint32_t sum[2]) {
  std::uint32_t s1 = sum[0];
  std::uint32_t s2 = sum[1];
  for (std::size_t i = 0; i < size; i += 8) {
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

#if defined(__x86_64__)
// The sum over `chunks` whole chunks. Lane 7 starts from the sum so far, which thereby meets every step.
__attribute__((target("avx2"))) void checksum_chunks(bool big_endian, const std::uint8_t* data, std::size_t chunks,
                                                     std::uint32_t sum[2]) {
  constexpr Step kEight = power(kLanes);
  const __m256i p = _mm256_set1_epi32(static_cast<int>(kEight.a));
  const __m256i q = _mm256_set1_epi32(static_cast<int>(kEight.b));
  const __m256i r = _mm256_set1_epi32(static_cast<int>(kEight.d));
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                        11, 10, 9, 8, 15, 14, 13, 12);
  __m256i t1 = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(sum[0]));
  __m256i t2 = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(sum[1]));
  for (std::size_t c = 0; c < chunks; ++c) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + c * kChunk));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + c * kChunk + 32));
    if (big_endian) {
      lo = _mm256_shuffle_epi8(lo, swap);
      hi = _mm256_shuffle_epi8(hi, swap);
    }
    // Lane l takes the chunk's step l: its even word x0 and odd word x1.
    const __m256 lo_f = _mm256_castsi256_ps(lo);
    const __m256 hi_f = _mm256_castsi256_ps(hi);
    const __m256i x0 = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(lo_f, hi_f, 0x88)), 0xd8);
    const __m256i x1 = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(lo_f, hi_f, 0xdd)), 0xd8);
    const __m256i n1 = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(p, t1), _mm256_mullo_epi32(q, t2)), x0);
    const __m256i n2 = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(q, t1), _mm256_mullo_epi32(r, t2)),
                                        _mm256_add_epi32(x0, x1));
    t1 = n1;
    t2 = n2;
  }
  alignas(32) std::uint32_t lane1[kLanes];
  alignas(32) std::uint32_t lane2[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane1), t1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane2), t2);
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (int l = 0; l < kLanes; ++l) {
    // Lane l's last step is the chunk's step l: kLanes - 1 - l steps follow it.
    const Step m = power(kLanes - 1 - l);
    s1 += m.a * lane1[l] + m.b * lane2[l];
    s2 += m.c * lane1[l] + m.d * lane2[l];
  }
  sum[0] = s1;
  sum[1] = s2;
}

bool vector_checksum() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace checksum_detail

void wal_checksum(bool big_endian, const std::uint8_t* data, int size, std::uint32_t sum[2]) {
  using namespace checksum_detail;
  std::size_t done = 0;
#if defined(__x86_64__)
  if (size >= static_cast<int>(kChunk) && vector_checksum()) {
    done = static_cast<std::size_t>(size) / kChunk * kChunk;
    checksum_chunks(big_endian, data, done / kChunk, sum);
  }
#endif
  checksum_steps(big_endian, data + done, static_cast<std::size_t>(size) - done, sum);
}

sqlite3_int64 frame_offset(sqlite3_int64 frame, int page) {
  return kWalHeaderSize + (frame - 1) * (kWalFrameHeaderSize + page);
}

std::uint64_t write_lock_turn(const WalState& st) { return st.write_lock_turns != nullptr ? *st.write_lock_turns : 0; }

// Notes the checksum just written for `frame` (its header carries the log's salts at bytes 8 to 15).
void remember_chain(WalState& st, sqlite3_int64 frame, const std::uint8_t* header, const std::uint32_t sum[2]) {
  st.chained_frame = frame;
  st.chained_turn = write_lock_turn(st);
  std::memcpy(st.chained_salts, header + 8, sizeof st.chained_salts);
  st.chained_sum[0] = sum[0];
  st.chained_sum[1] = sum[1];
}

// At most this many bytes of frames wait for their commit frame; a larger transaction writes in steps.
// SQLite's OS layer takes no more than 128 KiB less one byte in one write.
constexpr std::size_t kBatchLimit = 0x1ffff;

// Whether SQLite summed frame `frame` (its header, and `plain`, the page it gave) from the plaintext
// sum of this connection's last commit frame, right before it in the same log.
bool follows_own_commit(const WalState& st, sqlite3_int64 frame, const std::uint8_t* header,
                        const std::uint8_t* plain, int page) {
  if (plain == nullptr || frame < 2 || st.big_endian < 0 || st.committed_frame != frame - 1 ||
      std::memcmp(st.committed_salts, header + 8, sizeof st.committed_salts) != 0) {
    return false;
  }
  std::uint32_t sum[2] = {st.committed_plain_sum[0], st.committed_plain_sum[1]};
  wal_checksum(st.big_endian == 1, header, 8, sum);
  wal_checksum(st.big_endian == 1, plain, page, sum);
  return sum[0] == get_be32(header + 16) && sum[1] == get_be32(header + 20);
}

// The checksum a frame chains from: the previous frame's, or the WAL header's for frame 1. The one
// this connection wrote last, in the same hold of the write lock, is known without a read, and so is
// its own last commit frame when SQLite's plaintext sums show the frame follows it. `plain` is the
// frame's page as SQLite gave it, or null when only the header is at hand.
int chain_start(sqlite3_file* f, WalState& st, sqlite3_int64 frame, const std::uint8_t* header,
                const std::uint8_t* plain, std::uint32_t sum[2]) {
  const int page = st.codec->page_size();
  if (frame > 1 && st.big_endian >= 0 && st.chained_frame == frame - 1 && st.chained_turn == write_lock_turn(st) &&
      std::memcmp(st.chained_salts, header + 8, sizeof st.chained_salts) == 0) {
    sum[0] = st.chained_sum[0];
    sum[1] = st.chained_sum[1];
    return SQLITE_OK;
  }
  if (follows_own_commit(st, frame, header, plain, page)) {
    sum[0] = st.committed_sum[0];
    sum[1] = st.committed_sum[1];
    return SQLITE_OK;
  }
  std::uint8_t bytes[kWalHeaderSize];
  int rc = SQLITE_OK;
  if (frame == 1 || st.big_endian < 0) {
    rc = forward_read(f, bytes, kWalHeaderSize, 0);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    st.big_endian = bytes[3] & 1;
    if (frame == 1) {
      sum[0] = get_be32(bytes + 24);
      sum[1] = get_be32(bytes + 28);
      return SQLITE_OK;
    }
  }
  rc = forward_read(f, bytes, 8, frame_offset(frame - 1, page) + 16);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  sum[0] = get_be32(bytes);
  sum[1] = get_be32(bytes + 4);
  return SQLITE_OK;
}

// A frame being assembled when the held-back frames before it went out moves to the front, where the
// next held-back frame starts; its old place is wiped.
void keep_pending_at_front(WalState& st, std::size_t written) {
  if (st.pending_length == 0) return;
  std::uint8_t* data = st.batch.data();
  std::memmove(data, data + written, static_cast<std::size_t>(st.pending_length));
  wipe(data + st.pending_length, written);
}

// At most this many pages are handed to the codec at once: a multiple of its side-by-side width.
constexpr std::size_t kPagesAtOnce = 32;

// Encrypts the frames' pages where they lie; `page1` tells whether page 1 is among them.
bool encode_frames(PageCodec& codec, std::uint8_t* data, std::size_t frames, std::size_t frame_size, bool& page1) {
  PageCodec::PageJob jobs[kPagesAtOnce];
  std::size_t count = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = data + i * frame_size;
    const std::uint32_t pgno = get_be32(frame);
    page1 = page1 || pgno == 1;
    jobs[count++] = {pgno, frame + kWalFrameHeaderSize, frame + kWalFrameHeaderSize};
    if (count == kPagesAtOnce || i + 1 == frames) {
      if (!codec.encode_pages({jobs, count})) return false;
      count = 0;
    }
  }
  return true;
}

// Encrypts the held-back frames in place, sums them in order (chained from the frame before the first,
// which is on disk by then) and writes them in one write. On failure they are dropped and the chain
// forgotten, so the next frame sums from what the file really holds.
int write_batch(sqlite3_file* f, WalState& st) {
  if (st.batch_length == 0) return SQLITE_OK;
  PageCodec& codec = *st.codec;
  const int page = codec.page_size();
  const std::size_t frame_size = static_cast<std::size_t>(kWalFrameHeaderSize + page);
  const std::size_t length = st.batch_length;
  const std::size_t frames = length / frame_size;
  const sqlite3_int64 first = (st.batch_offset - kWalHeaderSize) / static_cast<sqlite3_int64>(frame_size) + 1;
  std::uint8_t* data = st.batch.data();
  const std::uint8_t* last_header = data + (frames - 1) * frame_size;
  const bool commit = get_be32(last_header + 4) != 0;
  const std::uint32_t plain_sum[2] = {get_be32(last_header + 16), get_be32(last_header + 20)};
  // The chain's start may be judged from the first frame's plaintext, so it comes before encryption.
  std::uint32_t sum[2];
  int rc = chain_start(f, st, first, data, data + kWalFrameHeaderSize, sum);
  bool page1 = false;
  if (rc == SQLITE_OK && !encode_frames(codec, data, frames, frame_size, page1)) rc = SQLITE_IOERR_WRITE;
  st.committed_frame = 0;
  st.batch_length = 0;
  st.chained_frame = 0;  // until the write below lands
  if (rc != SQLITE_OK) {
    wipe(data, length);
    keep_pending_at_front(st, length);
    return rc;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    std::uint8_t* out = data + i * frame_size;
    wal_checksum(st.big_endian == 1, out, 8, sum);
    wal_checksum(st.big_endian == 1, out + kWalFrameHeaderSize, page, sum);
    put_be32(out + 16, sum[0]);
    put_be32(out + 20, sum[1]);
  }
  rc = forward_write(f, data, static_cast<int>(length), st.batch_offset);
  if (rc == SQLITE_OK) {
    const sqlite3_int64 last = first + static_cast<sqlite3_int64>(frames) - 1;
    remember_chain(st, last, last_header, sum);
    if (commit) {
      st.committed_frame = last;
      std::memcpy(st.committed_salts, st.chained_salts, sizeof st.committed_salts);
      st.committed_sum[0] = sum[0];
      st.committed_sum[1] = sum[1];
      st.committed_plain_sum[0] = plain_sum[0];
      st.committed_plain_sum[1] = plain_sum[1];
    }
    if (page1) codec.page1_written();
  }
  keep_pending_at_front(st, length);
  return rc;
}

// Makes room behind the held-back frames for frame `frame`, about to be assembled there. When it does
// not extend them, or would take them past the limit, they go out first.
int start_frame(sqlite3_file* f, WalState& st, sqlite3_int64 frame) {
  const int page = st.codec->page_size();
  const sqlite3_int64 offset = frame_offset(frame, page);
  const std::size_t frame_size = static_cast<std::size_t>(kWalFrameHeaderSize + page);
  const bool joins = st.batch_length == 0 || st.batch_offset + static_cast<sqlite3_int64>(st.batch_length) == offset;
  if (!joins || st.batch_length + frame_size > kBatchLimit) {
    int rc = write_batch(f, st);
    if (rc != SQLITE_OK) return rc;
  }
  if (st.batch.size() < st.batch_length + frame_size) st.batch.resize(st.batch_length + frame_size);
  st.pending_frame = frame;
  st.pending_length = 0;
  st.pending_alone = !joins;
  return SQLITE_OK;
}

// Takes the whole frame `frame` assembled behind the held-back frames: SQLite's header and page join
// them, to become header and ciphertext with the checksum over the ciphertext when they go out together
// at the commit frame. A frame written alone goes out at once.
int emit_frame(sqlite3_file* f, WalState& st, sqlite3_int64 frame) {
  PageCodec& codec = *st.codec;
  const int page = codec.page_size();
  const std::size_t frame_size = static_cast<std::size_t>(kWalFrameHeaderSize + page);
  std::uint8_t* header = st.batch.data() + st.batch_length;
  const std::uint32_t pgno = get_be32(header);
  int rc = SQLITE_OK;
  if (pgno == 0 || (pgno == 1 && !page1_matches(header + kWalFrameHeaderSize, codec))) rc = SQLITE_IOERR_WRITE;
  if (rc == SQLITE_OK) rc = codec.ensure_keys(st.database);
  if (rc != SQLITE_OK) {
    wipe(header, frame_size);
    return rc;
  }
  if (st.batch_length == 0) st.batch_offset = frame_offset(frame, page);
  st.batch_length += frame_size;
  // A commit frame (its header gives the database size) ends the transaction's frames.
  const bool commit = get_be32(header + 4) != 0;
  if (commit || st.pending_alone) return write_batch(f, st);
  return SQLITE_OK;
}

// A header-only write (SQLite re-summing frames after in-place overwrites): the checksum is
// recomputed over the frame's ciphertext on disk.
int emit_header(sqlite3_file* f, WalState& st, sqlite3_int64 frame, const std::uint8_t* header) {
  const int page = st.codec->page_size();
  st.scratch.fit(static_cast<std::size_t>(kWalFrameHeaderSize + page));
  std::uint8_t* stored = st.scratch.a.data();
  int rc = write_batch(f, st);
  if (rc != SQLITE_OK) return rc;
  rc = forward_read(f, stored, page, frame_offset(frame, page) + kWalFrameHeaderSize);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  std::uint8_t out[kWalFrameHeaderSize];
  std::memcpy(out, header, kWalFrameHeaderSize);
  std::uint32_t sum[2];
  rc = chain_start(f, st, frame, header, nullptr, sum);
  if (rc != SQLITE_OK) return rc;
  st.chained_frame = 0;  // until the write below lands
  wal_checksum(st.big_endian == 1, out, 8, sum);
  wal_checksum(st.big_endian == 1, stored, page, sum);
  put_be32(out + 16, sum[0]);
  put_be32(out + 20, sum[1]);
  rc = forward_write(f, out, kWalFrameHeaderSize, frame_offset(frame, page));
  if (rc == SQLITE_OK) remember_chain(st, frame, header, sum);
  return rc;
}

// Settles a frame assembly before any other operation on the file. SQLite always completes a frame
// it starts, so a leftover piece is never written in the clear: it fails the operation instead.
int settle_pending(sqlite3_file* f, WalState& st) {
  if (st.pending_frame == 0) return SQLITE_OK;
  const sqlite3_int64 frame = st.pending_frame;
  const int length = st.pending_length;
  st.pending_frame = 0;
  st.pending_length = 0;
  std::uint8_t* assembled = st.batch.data() + st.batch_length;
  if (length == kWalFrameHeaderSize) {
    std::uint8_t header[kWalFrameHeaderSize];
    std::memcpy(header, assembled, sizeof header);
    return emit_header(f, st, frame, header);
  }
  wipe(assembled, static_cast<std::size_t>(length));
  return SQLITE_IOERR_WRITE;
}

// Settles the assembly and writes what is held back, before an operation that must see the file whole.
int flush_pending(sqlite3_file* f, WalState& st) {
  int rc = settle_pending(f, st);
  int batch_rc = write_batch(f, st);
  return rc != SQLITE_OK ? rc : batch_rc;
}

int wal_sync(sqlite3_file* f, int flags) {
  auto& st = state_of<WalState>(f);
  int rc = write_batch(f, st);
  if (rc != SQLITE_OK) return rc;
  return forward_sync(f, flags);
}

int wal_close(sqlite3_file* f) {
  auto& st = state_of<WalState>(f);
  int flush_rc = st.codec->has_key() ? flush_pending(f, st) : write_batch(f, st);
  if (st.main_wal != nullptr && *st.main_wal == f) *st.main_wal = nullptr;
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
    st.chained_frame = 0;
    st.committed_frame = 0;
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
    int rc = settle_pending(f, st);
    if (rc == SQLITE_OK) rc = start_frame(f, st, frame);
    if (rc != SQLITE_OK) return rc;
  } else if (within == kWalFrameHeaderSize && amt == page) {
    // SQLite rewrote a page of its open transaction in place: the header on disk stays.
    int rc = flush_pending(f, st);
    if (rc == SQLITE_OK) rc = start_frame(f, st, frame);
    if (rc != SQLITE_OK) return rc;
    rc = forward_read(f, st.batch.data() + st.batch_length, kWalFrameHeaderSize, frame_offset(frame, page));
    if (rc != SQLITE_OK) {
      st.pending_frame = 0;
      return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    }
    st.pending_length = kWalFrameHeaderSize;
  } else {
    return SQLITE_IOERR_WRITE;
  }

  std::uint8_t* assembled = st.batch.data() + st.batch_length;
  std::memcpy(assembled + within, in, static_cast<std::size_t>(amt));
  st.pending_length += amt;
  if (st.pending_length == kWalFrameHeaderSize && reread == frame) {
    st.pending_frame = 0;
    st.pending_length = 0;
    std::uint8_t header[kWalFrameHeaderSize];
    std::memcpy(header, assembled, sizeof header);
    return emit_header(f, st, frame, header);
  }
  if (st.pending_length == frame_size) {
    st.pending_frame = 0;
    st.pending_length = 0;
    return emit_frame(f, st, frame);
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
    const PageCheck check = codec.decode(pgno, stored + kWalFrameHeaderSize, out);
    LastFrame& last = *st.last_frame;
    if (check == PageCheck::ok && pgno != 1) {
      last.pgno = pgno;
      last.key_generation = codec.key_generation();
      last.plain.assign(out, out + page);
      last.stored.assign(stored + kWalFrameHeaderSize, stored + frame_size);
    } else {
      last.forget();
    }
    if (check == PageCheck::failed && pgno != 1) return SQLITE_IOERR_DATA;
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
  st.chained_frame = 0;
  st.committed_frame = 0;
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
  int rc = base_vfs()->xAccess(base_vfs(), wal_name, SQLITE_ACCESS_EXISTS, &exists);
  if (rc != SQLITE_OK || exists == 0) return rc;
  std::vector<std::max_align_t> storage(static_cast<std::size_t>(base_vfs()->szOsFile) / sizeof(std::max_align_t) + 1);
  auto* wal = reinterpret_cast<sqlite3_file*>(storage.data());
  wal->pMethods = nullptr;
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL;
  rc = base_vfs()->xOpen(base_vfs(), wal_name, wal, flags, &flags);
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

// A sync writes the held-back frames; a frame split around the sync point stays pending across it.
int flush_wal_batch(sqlite3_file* wal) { return write_batch(wal, state_of<WalState>(wal)); }

constinit const sqlite3_io_methods g_wal_methods =
    ForwardingMethods{.close = wal_close, .read = wal_read, .write = wal_write, .truncate = wal_truncate,
                      .sync = wal_sync, .file_size = wal_file_size}.table();

}  // namespace tavrin::database::engine::vfs_detail
