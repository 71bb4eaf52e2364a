// The unpacker of the downloaded Codex runtime package, a gzip-compressed tar. An odd first byte sends
// the rest as it is; an even one gzips it first, so that the fuzzer works on the tar's own structure.
// Whatever it holds, nothing is made outside the destination, no link there resolves outside it, no
// set-id or sticky bit is kept, only folders, files and links are made, and no more than the cap is
// written.
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "codex/app_server/process.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/unpacked_folder.hpp"
#include "fuzz/scratch_folder.hpp"

namespace fs = std::filesystem;

namespace {

std::string gzipped(std::string_view bytes) {
  z_stream stream{};
  FUZZ_CHECK(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

TAVRIN_FUZZ_TARGET(codex_package) {
  if (size == 0) return 0;
  static const tavrin::fuzz::ScratchFolder scratch("codex-package");
  const fs::path target = scratch.path() / "target";
  const fs::path file = scratch.path() / "package.tar.gz";
  std::error_code ec;
  fs::remove_all(target, ec);
  const std::string_view rest = tavrin::fuzz::as_text(data + 1, size - 1);
  {
    const std::string bytes = data[0] % 2 == 1 ? std::string(rest) : gzipped(rest);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The entry cap is the program's; the byte cap is smaller so that a run never fills the shared disk,
  // through the same checks.
  tavrin::codex::UnpackLimits limits;
  limits.max_total_bytes = 8u << 20;
  const auto unpacked = tavrin::codex::unpack_codex_package(file, target, limits);
  if (!unpacked) FUZZ_CHECK(unpacked.error().what().starts_with("unpack the Codex package: "));

  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    FUZZ_CHECK(entry.path() == target || entry.path() == file);
  }
  tavrin::fuzz::check_unpacked_folder(target, limits.max_total_bytes);
  return 0;
}
