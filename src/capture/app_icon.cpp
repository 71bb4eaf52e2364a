#include "capture/app_icon.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "capture/events.hpp"
#include "core/files.hpp"
#include "platform/x11/screen_frames.hpp"

namespace tavrin::capture {
namespace fs = std::filesystem;

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed += data;
  png += typed;
  put_be32(png, crc32(typed));
}

// A zlib stream of stored (uncompressed) blocks: icons are small, and this needs no compressor.
std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::size_t at = 0;
  do {
    const std::size_t length = std::min<std::size_t>(65'535, raw.size() - at);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(~length & 0xFF));
    out.push_back(static_cast<char>((~length >> 8) & 0xFF));
    out.append(raw.substr(at, length));
    at += length;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65'521;
    b = (b + a) % 65'521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace

std::string compact_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    }
  }
  return key;
}

std::string file_safe_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) {
      // One "_" per character: skip the continuation bytes.
      std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      out.push_back('_');
      i += length;
      continue;
    }
    if (byte >= 'A' && byte <= 'Z') {
      out.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('_');
    }
    ++i;
  }
  return out;
}

std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(bytes.size() & 0xFF) << 56;
  for (std::size_t k = 0; k < bytes.size() - whole; ++k) {
    last |= std::uint64_t(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
  }
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string icon_hash_tag(std::string_view name) {
  std::string bytes(name);
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("{:08x}", static_cast<std::uint32_t>(siphash13(bytes)));
}

std::string icon_cache_file_name(std::string_view name) { return file_safe_name(name) + "-" + icon_hash_tag(name) + ".png"; }

std::string encode_icon_png(platform::DesktopPicture icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return {};
  bool alpha = false;
  for (std::size_t i = 3; i < icon.rgba.size() && !alpha; i += 4) alpha = icon.rgba[i] != 0;
  if (!alpha) {
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) icon.rgba[i] = 255;
  }
  std::string raw;
  raw.reserve(icon.rgba.size() + icon.height);
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(icon.rgba.data()) + std::size_t(y) * icon.width * 4, icon.width * 4);
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, icon.width);
  put_be32(header, icon.height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter method, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", {});
  return png;
}

bool IconFailureMemory::recent(const std::string& name, MonotonicTime now) {
  std::lock_guard lock(mutex_);
  auto it = failed_.find(name);
  return it != failed_.end() && now - it->second <= ICON_FAILURE_MEMORY;
}

void IconFailureMemory::record(const std::string& name, MonotonicTime now) {
  std::lock_guard lock(mutex_);
  std::erase_if(failed_, [&](const auto& entry) { return now - entry.second > ICON_FAILURE_MEMORY; });
  failed_[name] = now;
}

void IconFailureMemory::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  failed_.erase(name);
}

Result<std::optional<std::string>> get_app_icon(const AppIconServices& services, std::string_view name) {
  if (compact_key(name) == "tavrin") return services.own_icon ? services.own_icon() : std::nullopt;
  if (!services.db_dir) return fail("timeline folder unavailable");
  TAVRIN_ASSIGN_OR_RETURN(fs::path db_dir, services.db_dir());
  const fs::path folder = db_dir / "timeline-app-icons";
  std::error_code error;
  if (!fs::exists(folder, error) && fs::is_directory(db_dir / "icons", error)) fs::rename(db_dir / "icons", folder, error);
  fs::create_directories(folder, error);
  if (error) return fail("create " + folder.string() + ": " + error.message());

  const fs::path file = folder / icon_cache_file_name(name);
  std::optional<std::string> fallback;
  if (auto cached = read_whole(file)) {
    const auto modified = fs::last_write_time(file, error);
    const auto now = std::chrono::file_clock::from_sys(services.clock->system_now());
    // An age that cannot be told (an error, a time in the future) counts as fresh.
    if (error || modified > now || now - modified < ICON_FRESHNESS) return cached;
    fallback = std::move(cached);
  }
  const std::string key(name);
  const auto now = services.clock->monotonic_now();
  if (services.failures != nullptr && services.failures->recent(key, now)) return fallback;
  std::optional<std::string> extracted = services.extract ? services.extract(name) : std::nullopt;
  if (!extracted || extracted->empty()) {
    if (services.failures != nullptr) services.failures->record(key, now);
    return fallback;
  }
  (void)atomic_write_file(file, std::string_view(*extracted));  // a cache that cannot be written only costs a later search
  if (services.failures != nullptr) services.failures->forget(key);
  return extracted;
}

bool executable_matches_app(const fs::path& executable, std::string_view name) {
  std::string stem = executable.filename().string();
  if (stem.ends_with(" (deleted)")) stem.resize(stem.size() - 10);
  if (stem.ends_with(".exe") || stem.ends_with(".EXE")) stem.resize(stem.size() - 4);
  const std::string wanted = compact_key(name);
  return !wanted.empty() && (compact_key(stem) == wanted || compact_key(friendly_app_name(stem)) == wanted);
}

std::optional<std::string> extract_x11_app_icon(std::string_view name) {
  auto screen = platform::x11::X11ScreenFrames::open("");
  if (!screen) return std::nullopt;
  const std::string wanted(name);
  auto icon = (*screen)->client_window_icon([&](const fs::path& exe) { return executable_matches_app(exe, wanted); });
  if (!icon) return std::nullopt;
  std::string png = encode_icon_png(std::move(*icon));
  if (png.empty()) return std::nullopt;
  return png;
}

}  // namespace tavrin::capture
