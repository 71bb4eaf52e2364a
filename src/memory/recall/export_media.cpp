#include "memory/recall/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory::recall {

namespace fs = std::filesystem;

namespace {

// A capture larger than this is no frame or recording of ours.
constexpr std::uint64_t kMediaLimit = 134'217'728;

bool magic_matches(std::string_view kind, ByteView bytes) {
  if (kind == "jpg") return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
}

MediaRead unavailable(std::string reason) { return MediaRead{.bytes = std::nullopt, .reason = std::move(reason)}; }

}  // namespace

Result<MediaRead> read_export_media(const ExportMediaItem& item, const fs::path& root) {
  if (!item.source) return unavailable("missing_or_evicted");
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(*item.source, ec);
    if (ec) return unavailable(ec == std::errc::no_such_file_or_directory ? "missing_or_evicted" : "unreadable");
    if (!path_is_within(canonical, root) || database::recall::is_in_timeline_db_dir(canonical, root)) {
      return unavailable("outside_capture_storage");
    }
    const std::string ext = canonical.extension().string();
    // The extension in either case: "JPG" is a jpg.
    if (ext.size() < 2 || ::strcasecmp(ext.c_str() + 1, item.extension.c_str()) != 0) return unavailable("unreadable");
    // Without waiting: a pipe under a media name would otherwise hold the export until a writer came.
    platform::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return unavailable(errno == ENOENT ? "missing_or_evicted" : "unreadable");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable("unreadable");
    std::error_code link_ec;
    const fs::path final_path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), link_ec);
    if (link_ec) return fail(Error("resolve the opened media file: " + link_ec.message()));
    if (final_path != canonical) return unavailable("outside_capture_storage");
    if (static_cast<std::uint64_t>(st.st_size) > kMediaLimit) return unavailable("unreadable");
    SecretBytes content(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return unavailable("unreadable");
      done += static_cast<std::size_t>(n);
    }
    const std::string_view prefix = database::storage::kEncryptedFormatPrefix;
    if (content.size() >= 17 && std::memcmp(content.data(), prefix.data(), prefix.size()) == 0) {
      auto plain = database::storage::unseal_file_bytes(canonical, content.view());
      if (!plain) {
        if (plain.error().locked) return fail(export_error(TimelineExportError::KeyStoreLocked));
        return unavailable("unreadable");
      }
      if (!magic_matches(item.extension, plain->view())) return unavailable("unreadable");
      return MediaRead{.bytes = std::move(*plain), .reason = {}};
    }
    // A plain capture of an earlier version: sealed where it lies, then read again.
    if (attempt == 1 || !magic_matches(item.extension, content.view())) return unavailable("unreadable");
    content = SecretBytes();
    if (!database::storage::migrate_legacy_plain_file(canonical, database::storage::seal_legacy_capture_file)) {
      return fail(export_error(TimelineExportError::KeyStoreLocked));
    }
  }
  return unavailable("unreadable");
}

}  // namespace tavrin::memory::recall
