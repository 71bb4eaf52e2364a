#include "models/install/archive.hpp"

#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace tavrin::models::install {
namespace fs = std::filesystem;
namespace {

struct ReaderCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

Status refuse(std::string why) { return fail(fmt::format("extract runtime: {}", why)); }

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// A relative path with no "..", "." only as a whole component, nothing empty: stays inside the target.
bool is_contained_name(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

// A link is allowed only when what it names lies inside the target, seen from the link's own folder.
bool link_stays_inside(const fs::path& name, const char* link_target) {
  if (link_target == nullptr || *link_target == '\0') return false;
  fs::path target(link_target);
  if (target.is_absolute()) return false;
  fs::path resolved = (name.parent_path() / target).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

bool is_within(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::optional<fs::path> first_link_leaving(const fs::path& root) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fs::path();
  fs::recursive_directory_iterator it(base, ec);
  if (ec) return fs::path();
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fs::path();
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec || target.is_absolute() || !is_within(resolved, base)) return it->path().lexically_relative(base);
  }
  if (ec) return fs::path();
  return std::nullopt;
}

Status extract_archive(const fs::path& archive_path, const fs::path& requested, ArchiveFormat format,
                       const ExtractLimits& limits) {
  // Written through its resolved path: the writer's link check refuses a link anywhere in a path, and a
  // link among the target's own ancestors (a home folder under /var/home) is the user's, not the archive's.
  std::error_code resolving;
  const fs::path target = fs::canonical(requested, resolving);
  if (resolving) return fail(fmt::format("extract runtime: {}: {}", requested.string(), resolving.message()));
  std::unique_ptr<archive, ReaderCloser> reader(archive_read_new());
  std::unique_ptr<archive, WriterCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("out of memory");
  if (format == ArchiveFormat::zip) {
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  // No ARCHIVE_EXTRACT_OWNER and no ARCHIVE_EXTRACT_PERM: files get their owner from this process and
  // their mode from the archive narrowed by the umask, without setuid, setgid or sticky bits.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_text(reader.get()));
  }

  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return fail(archive_text(reader.get()));
    if (++entries > limits.max_entries) return refuse(fmt::format("more than {} entries", limits.max_entries));

    const char* raw_name = archive_entry_pathname(entry);
    const fs::path name = raw_name != nullptr ? fs::path(raw_name).lexically_normal() : fs::path();
    const std::string shown = raw_name != nullptr ? raw_name : "";
    if (!is_contained_name(name) || name == ".") {
      return refuse(fmt::format("entry path \"{}\" leaves the target folder", shown));
    }
    if (archive_entry_hardlink(entry) != nullptr) return refuse(fmt::format("hard link \"{}\" refused", shown));
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      if (!link_stays_inside(name, archive_entry_symlink(entry))) {
        return refuse(fmt::format("link \"{}\" points outside the target folder", shown));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse(fmt::format("entry \"{}\" is not a file, folder or link", shown));
    }
    // The writer makes a file as long as its declared size even when less data follows, and a block
    // at a far offset makes it longer still: each file counts as the larger of the two.
    const std::uint64_t before = total;
    const std::uint64_t room = limits.max_total_bytes - std::min(before, limits.max_total_bytes);
    std::uint64_t extent = 0;
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
      extent = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (extent > room) return refuse(fmt::format("unpacked size exceeds {} bytes", limits.max_total_bytes));
    }
    archive_entry_set_mode(entry, archive_entry_mode(entry) & ~static_cast<mode_t>(07000));
    const std::string destination = (target / name).string();
    archive_entry_set_pathname(entry, destination.c_str());

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return refuse(archive_text(writer.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return refuse(archive_text(reader.get()));
        if (offset < 0 || static_cast<std::uint64_t>(offset) > room || size > room - static_cast<std::uint64_t>(offset)) {
          return refuse(fmt::format("unpacked size exceeds {} bytes", limits.max_total_bytes));
        }
        extent = std::max(extent, static_cast<std::uint64_t>(offset) + size);
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return refuse(archive_text(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return refuse(archive_text(writer.get()));
    total = before + extent;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return refuse(archive_text(writer.get()));
  if (auto leaving = first_link_leaving(target)) {
    return refuse(fmt::format("link \"{}\" points outside the target folder", leaving->string()));
  }
  return {};
}

}  // namespace tavrin::models::install
