#include "memory/recall/capture_files.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "auth/personal/protected_file.hpp"
#include "core/files.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::memory::recall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotEncrypted = "Local file is not encrypted";
constexpr const char* kOutsideRoot = "Capture is outside the current storage root";


}  // namespace

Result<fs::path> capture_root() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path db_dir, database::recall::timeline_db_dir());
  return db_dir.parent_path();
}

Result<SecretBytes> read_capture_file(const fs::path& path, const std::function<Result<fs::path>()>& root) {
  std::error_code ec;
  auto folder = root();
  const fs::path canonical_root = folder ? fs::canonical(*folder, ec) : fs::path();
  const bool have_root = folder && !ec;
  // The database's own folder first, sealed files included: its key file opens like a capture.
  if (have_root) {
    const fs::path resolved = fs::canonical(path, ec);
    if (!ec && database::recall::is_in_timeline_db_dir(resolved, canonical_root)) return fail(kOutsideRoot);
  }
  Result<SecretBytes> read = auth::personal::read_protected_file(path);
  if (read || read.error().what() != kNotEncrypted) return read;
  // A plain capture of an earlier version: sealed where it lies, then read again.
  if (!have_root) return fail("Capture root unavailable");
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("Capture unavailable");
  if (!path_is_within(canonical, canonical_root) || database::recall::is_in_timeline_db_dir(canonical, canonical_root)) {
    return fail(kOutsideRoot);
  }
  if (Status sealed = database::storage::migrate_legacy_plain_file(canonical, database::storage::seal_legacy_capture_file);
      !sealed) {
    return fail(sealed.error().what());
  }
  return auth::personal::read_protected_file(canonical);
}

std::int64_t wav_duration_ms(ByteView bytes) {
  if (bytes.size() < 44) return 0;
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return 0;
  const std::uint32_t rate = std::uint32_t{bytes[24]} | std::uint32_t{bytes[25]} << 8 | std::uint32_t{bytes[26]} << 16 |
                             std::uint32_t{bytes[27]} << 24;
  if (rate == 0) return 0;
  const double samples = static_cast<double>((bytes.size() - 44) / 2);
  const double ms = samples / rate * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

}  // namespace tavrin::memory::recall
