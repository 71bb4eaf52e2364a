// The encrypted database engine reading files it did not write: a database file (and its WAL) opened
// and queried through the page codec under a fixed key. The first byte picks what the rest is:
//   0  the database file as stored;
//   1  plain pages (page size less the reserve, each), which the codec encrypts into the file, so the
//      fuzzer reaches what lies behind the MAC: headers, page sizes and b-trees of its own making;
//   2  a stored database file, the separator, then its WAL as stored;
//   3  plain pages, the separator, then WAL frames as (page number, commit size, plain page), written
//      with valid salts and checksums and encrypted by the codec;
//   4  one stored page checked by the codec alone, under the page number of the next byte.
// Whatever the files hold, the engine refuses or answers; it never reads outside a buffer.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "database/engine/codec.hpp"
#include "database/engine/engine.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"

namespace fs = std::filesystem;
namespace engine = tavrin::database::engine;

namespace {

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kSaltHex = "d4b05d6f5edda824aa4a2a160add728c";
constexpr std::string_view kSeparator = "--wal--";

const fs::path& scratch() {
  static const tavrin::fuzz::ScratchFolder folder("codec");
  static const bool engine_ready = engine::initialize_engine().has_value();
  FUZZ_CHECK(engine_ready);
  return folder.path();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A codec keyed as the file will be opened: the fixed key and salt.
std::unique_ptr<engine::PageCodec> keyed_codec() {
  auto codec = std::make_unique<engine::PageCodec>();
  FUZZ_CHECK(codec->set_hex_key(std::string(kKeyHex) + std::string(kSaltHex)));
  FUZZ_CHECK(codec->ensure_keys(nullptr) == SQLITE_OK);
  return codec;
}

std::vector<std::uint8_t> encode_page(engine::PageCodec& codec, std::uint32_t pgno, std::string_view plain_part) {
  const auto page = static_cast<std::size_t>(codec.page_size());
  std::vector<std::uint8_t> plain(page, 0);
  std::memcpy(plain.data(), plain_part.data(), std::min(plain_part.size(), page - codec.reserve()));
  std::vector<std::uint8_t> stored(page);
  FUZZ_CHECK(codec.encode(pgno, plain.data(), stored.data()));
  return stored;
}

std::string encode_pages(std::string_view plain) {
  auto codec = keyed_codec();
  const std::size_t part = static_cast<std::size_t>(codec->page_size() - codec->reserve());
  std::string file;
  std::uint32_t pgno = 1;
  for (std::size_t at = 0; at < plain.size(); at += part, ++pgno) {
    const auto stored = encode_page(*codec, pgno, plain.substr(at, part));
    file.append(reinterpret_cast<const char*>(stored.data()), stored.size());
  }
  return file;
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// SQLite's WAL checksum, big-endian words (magic 0x377f0683).
void wal_checksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t& s1, std::uint32_t& s2) {
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    s1 += get_be32(bytes + at) + s2;
    s2 += get_be32(bytes + at + 4) + s1;
  }
}

// Frames of (page number, commit size, plain page) with the salts and checksums SQLite expects; the
// checksum covers the page as the codec hands it back to SQLite.
std::string encode_wal(std::string_view frames) {
  auto codec = keyed_codec();
  const auto page = static_cast<std::uint32_t>(codec->page_size());
  const std::size_t part = page - static_cast<std::size_t>(codec->reserve());
  std::string wal;
  put_be32(wal, 0x377f0683);
  put_be32(wal, 3007000);
  put_be32(wal, page);
  put_be32(wal, 0);
  put_be32(wal, 0x11223344);
  put_be32(wal, 0x55667788);
  std::uint32_t s1 = 0, s2 = 0;
  wal_checksum(reinterpret_cast<const std::uint8_t*>(wal.data()), 24, s1, s2);
  put_be32(wal, s1);
  put_be32(wal, s2);
  while (frames.size() >= 8) {
    const auto* head = reinterpret_cast<const std::uint8_t*>(frames.data());
    const std::uint32_t pgno = get_be32(head) % 64 + 1;
    const std::uint32_t commit = get_be32(head + 4) % 4 == 0 ? pgno : 0;
    frames.remove_prefix(8);
    const std::string_view plain_part = frames.substr(0, std::min(part, frames.size()));
    frames.remove_prefix(plain_part.size());
    const auto stored = encode_page(*codec, pgno, plain_part);
    std::vector<std::uint8_t> seen(page);
    (void)codec->decode(pgno, stored.data(), seen.data());
    std::string header;
    put_be32(header, pgno);
    put_be32(header, commit);
    wal_checksum(reinterpret_cast<const std::uint8_t*>(header.data()), 8, s1, s2);
    wal_checksum(seen.data(), page, s1, s2);
    put_be32(header, 0x11223344);
    put_be32(header, 0x55667788);
    put_be32(header, s1);
    put_be32(header, s2);
    wal += header;
    wal.append(reinterpret_cast<const char*>(stored.data()), stored.size());
  }
  return wal;
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void exec_all(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      (void)sqlite3_column_bytes(statement, column);
      (void)sqlite3_column_blob(statement, column);
    }
  }
  sqlite3_finalize(statement);
}

void open_and_query(const fs::path& file, bool salt_in_key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  // Corrupt b-trees can loop long; the budget ends any statement that runs on.
  int steps = 0;
  sqlite3_progress_handler(db, 1000, [](void* count) { return ++*static_cast<int*>(count) > 200 ? 1 : 0; }, &steps);
  const std::string key = "PRAGMA key = \"x'" + std::string(kKeyHex) + (salt_in_key ? std::string(kSaltHex) : "") + "'\"";
  sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr);
  std::vector<std::string> tables;
  {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW && tables.size() < 8) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (name != nullptr) tables.emplace_back(name);
      }
    }
    sqlite3_finalize(statement);
  }
  for (const auto& table : tables) exec_all(db, "SELECT * FROM " + sql_name(table) + " LIMIT 50");
  steps = 0;
  exec_all(db, "PRAGMA quick_check(5)");
  (void)engine::cipher_layout(db);
  sqlite3_close(db);
}

}  // namespace

TAVRIN_FUZZ_TARGET(codec) {
  if (size == 0) return 0;
  const fs::path& dir = scratch();
  const fs::path file = dir / "fuzz.db";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(dir / ("fuzz.db" + std::string(suffix)), ec);
  const std::string_view rest = tavrin::fuzz::as_text(data + 1, size - 1);
  const auto [db_part, wal_part] = tavrin::fuzz::split_once(rest, kSeparator);

  switch (data[0] % 5) {
    case 0:
      write_file(file, rest);
      open_and_query(file, false);
      break;
    case 1:
      write_file(file, encode_pages(rest));
      open_and_query(file, true);
      break;
    case 2:
      write_file(file, db_part);
      write_file(dir / "fuzz.db-wal", wal_part);
      open_and_query(file, false);
      break;
    case 3:
      write_file(file, encode_pages(db_part));
      write_file(dir / "fuzz.db-wal", encode_wal(wal_part));
      open_and_query(file, true);
      break;
    case 4: {
      if (rest.empty()) break;
      auto codec = keyed_codec();
      const auto page = static_cast<std::size_t>(codec->page_size());
      std::vector<std::uint8_t> stored(page, 0), plain(page, 0xAA);
      std::memcpy(stored.data(), rest.data() + 1, std::min(rest.size() - 1, page));
      const auto check = codec->decode(static_cast<std::uint8_t>(rest[0]) + 1u, stored.data(), plain.data());
      // A page that does not authenticate reads as zeros, never as its decrypted bytes.
      if (check != engine::PageCheck::ok) {
        for (auto byte : plain) FUZZ_CHECK(byte == 0);
      }
      break;
    }
  }
  return 0;
}
