// The unpacker of downloaded runtime archives. The first byte picks ZIP or tar.gz; the rest is the
// archive. Whatever it holds, nothing is made outside the target folder, no link there resolves outside
// it, no setuid, setgid or sticky bit is kept, and no more than the cap is written.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/error.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/unpacked_folder.hpp"
#include "models/install/archive.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh folder per run, in memory where the machine has one: the fuzzer unpacks millions of archives.
fs::path scratch_root() {
  static const fs::path root = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("tavrin-fuzz-archive-" + std::to_string(::getpid()));
  }();
  return root;
}

}  // namespace

TAVRIN_FUZZ_TARGET(archive) {
  if (size == 0) return 0;
  namespace install = tavrin::models::install;
  const auto format = data[0] % 2 == 0 ? install::ArchiveFormat::zip : install::ArchiveFormat::tar_gz;
  const fs::path root = scratch_root();
  const fs::path target = root / "target";
  const fs::path file = root / "download";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(target);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  // The entry cap is the program's; the byte cap is smaller so that a run never fills the shared disk,
  // through the same check.
  install::ExtractLimits limits;
  limits.max_total_bytes = 8u << 20;
  (void)install::extract_archive(file, target, format, limits);

  // Only the archive and the target folder sit in the scratch folder.
  for (const auto& entry : fs::directory_iterator(root)) {
    FUZZ_CHECK(entry.path() == target || entry.path() == file);
  }
  tavrin::fuzz::check_unpacked_folder(target, limits.max_total_bytes);
  fs::remove_all(root, ec);
  return 0;
}
