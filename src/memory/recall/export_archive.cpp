#include "memory/recall/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/files.hpp"
#include "core/wire/secret_bytes.hpp"
#include "database/storage/sealed_file.hpp"
#include "memory/recall/export_partial.hpp"

namespace tavrin::memory::recall {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kErrorNames = {"InvalidDestination", "DestinationInStorage",
                                                         "ExportFileUnprotected", "RecoveryInfoUnprotected",
                                                         "KeyStoreLocked", "InsufficientSpace", "Canceled"};
constexpr std::string_view kErrorCodePrefix = "timeline_export:";
constexpr std::size_t kWriteBuffer = 8 * 1024;
constexpr std::size_t kMediaSlice = 262'144;
constexpr std::uint32_t kEntryAttributes = 0100600U << 16;

constexpr std::string_view kReadme =
    "Tavrin Time Machine export (format 1)\n"
    "\n"
    "manifest.json describes the selection and final counts. Each line in frames.jsonl, recordings.jsonl, "
    "meetings.jsonl and activities.jsonl is one JSON record.\n"
    "Use media.jsonl to look up a media ID. Included items have a relative path to a JPEG or WAV in media/. A "
    "missing or unreadable attachment leaves its record and any surviving text available.\n"
    "The start instant is inclusive. The end instant is exclusive. A recording is included whole by its end "
    "timestamp. A meeting or activity is included when it overlaps the interval. A spanning activity summary can "
    "describe work outside the selection.\n"
    "This archive contains committed timeline data on this device. Processing still in progress can appear in a "
    "later export. Vault recap pages, duplicate live captions, OCR geometry, caches, diagnostic files and "
    "application credentials are excluded.\n"
    "Anyone with this ZIP can read the exported content.\n";
static_assert(kReadme.size() == kExportReadmeSize);

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(); }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- the archive file: a ZIP written front to back through an 8 KiB buffer on the partial file's descriptor --

// Little-endian fields of the ZIP headers.
class Fields {
 public:
  Fields& u16(std::uint64_t v) { return put(v, 2); }
  Fields& u32(std::uint64_t v) { return put(v, 4); }
  Fields& u64(std::uint64_t v) { return put(v, 8); }
  Fields& text(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Fields& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string bytes_;
};

constexpr std::uint32_t kMax32 = 0xFFFFFFFFU;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0;                        // 00:00:00
constexpr std::uint16_t kUtf8Names = 1 << 11;
constexpr std::uint16_t kMadeBy = (3 << 8) | 45;             // Unix, ZIP 4.5
constexpr std::uint16_t kNeedsZip64 = 45;
constexpr std::uint16_t kNeedsPlain = 20;

class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  ~ZipWriter() {
    if (deflating_) deflateEnd(&stream_);
    wipe_buffer();
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A Deflate entry of unknown size, as ZIP64: its sizes and CRC are filled in when it ends.
  Status begin_deflated(const std::string& name) {
    TAVRIN_RETURN_IF_ERROR(end_entry());
    Entry entry{.name = name, .offset = position(), .deflated = true};
    Fields header;
    header.u32(0x04034b50).u16(kNeedsZip64).u16(kUtf8Names).u16(8).u16(kDosTime).u16(kDosDate).u32(0);
    header.u32(kMax32).u32(kMax32).u16(name.size()).u16(20).text(name);
    header.u16(0x0001).u16(16).u64(0).u64(0);
    TAVRIN_RETURN_IF_ERROR(put(header.bytes()));
    entry.data_offset = position();
    std::memset(&stream_, 0, sizeof(stream_));
    if (deflateInit2(&stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("start compressing " + name);
    }
    deflating_ = true;
    entries_.push_back(std::move(entry));
    return {};
  }

  Status write(std::string_view text) {
    Entry& entry = entries_.back();
    entry.crc = crc32_z(entry.crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
    entry.size += text.size();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    return pump(Z_NO_FLUSH);
  }

  // Ends a Deflate entry, if one is open: the rest of the stream, then its header completed in place.
  Status end_entry() {
    if (!deflating_) return {};
    TAVRIN_RETURN_IF_ERROR(pump(Z_FINISH));
    deflateEnd(&stream_);
    deflating_ = false;
    Entry& entry = entries_.back();
    entry.compressed = position() - entry.data_offset;
    TAVRIN_RETURN_IF_ERROR(flush());
    Fields crc;
    crc.u32(entry.crc);
    Fields sizes;
    sizes.u64(entry.size).u64(entry.compressed);
    TAVRIN_RETURN_IF_ERROR(write_at(entry.offset + 14, crc.bytes()));
    return write_at(entry.offset + 30 + entry.name.size() + 4, sizes.bytes());
  }

  // A stored, ordinary entry of known bytes, copied in slices with the cancel flag read before each one.
  Status add_stored(const std::string& name, ByteView bytes, const std::atomic<bool>* cancelled) {
    TAVRIN_RETURN_IF_ERROR(end_entry());
    Entry entry{.name = name, .offset = position(), .deflated = false};
    entry.crc = crc32_z(0, bytes.data(), bytes.size());
    entry.size = entry.compressed = bytes.size();
    Fields header;
    header.u32(0x04034b50).u16(kNeedsPlain).u16(kUtf8Names).u16(0).u16(kDosTime).u16(kDosDate).u32(entry.crc);
    header.u32(entry.size).u32(entry.size).u16(name.size()).u16(0).text(name);
    TAVRIN_RETURN_IF_ERROR(put(header.bytes()));
    entries_.push_back(std::move(entry));
    for (std::size_t at = 0; at < bytes.size(); at += kMediaSlice) {
      if (is_set(cancelled)) return fail(export_error(TimelineExportError::Canceled));
      const std::size_t n = std::min(kMediaSlice, bytes.size() - at);
      TAVRIN_RETURN_IF_ERROR(put({reinterpret_cast<const char*>(bytes.data() + at), n}));
    }
    return {};
  }

  // The central directory and the end records (ZIP64 ones once a count or an offset needs them).
  Status finish() {
    TAVRIN_RETURN_IF_ERROR(end_entry());
    const std::uint64_t directory = position();
    for (const Entry& entry : entries_) {
      Fields extra;
      const bool far = entry.offset >= kMax32;
      if (entry.deflated) extra.u64(entry.size).u64(entry.compressed);
      if (far) extra.u64(entry.offset);
      Fields field;
      if (!extra.bytes().empty()) field.u16(0x0001).u16(extra.bytes().size()).text(extra.bytes());
      Fields header;
      header.u32(0x02014b50).u16(kMadeBy).u16(entry.deflated || far ? kNeedsZip64 : kNeedsPlain).u16(kUtf8Names);
      header.u16(entry.deflated ? 8 : 0).u16(kDosTime).u16(kDosDate).u32(entry.crc);
      header.u32(entry.deflated ? kMax32 : entry.compressed).u32(entry.deflated ? kMax32 : entry.size);
      header.u16(entry.name.size()).u16(field.bytes().size()).u16(0).u16(0).u16(0).u32(kEntryAttributes);
      header.u32(far ? kMax32 : entry.offset).text(entry.name).text(field.bytes());
      TAVRIN_RETURN_IF_ERROR(put(header.bytes()));
    }
    const std::uint64_t end = position();
    const std::uint64_t size = end - directory;
    const std::uint64_t count = entries_.size();
    const bool zip64 = count >= 0xFFFF || directory >= kMax32 || size >= kMax32;
    Fields tail;
    if (zip64) {
      tail.u32(0x06064b50).u64(44).u16(kMadeBy).u16(kNeedsZip64).u32(0).u32(0).u64(count).u64(count);
      tail.u64(size).u64(directory);
      tail.u32(0x07064b50).u32(0).u64(end).u32(1);
    }
    tail.u32(0x06054b50).u16(0).u16(0).u16(std::min<std::uint64_t>(count, 0xFFFF));
    tail.u16(std::min<std::uint64_t>(count, 0xFFFF)).u32(std::min<std::uint64_t>(size, kMax32));
    tail.u32(std::min<std::uint64_t>(directory, kMax32)).u16(0);
    TAVRIN_RETURN_IF_ERROR(put(tail.bytes()));
    TAVRIN_RETURN_IF_ERROR(flush());
    // A hole left at the very end still counts in the file's length.
    if (end_ < buffer_start_ && ::ftruncate(fd_, static_cast<off_t>(buffer_start_)) != 0) {
      return fail(errno_error("write the export archive", errno));
    }
    return {};
  }

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset = 0;  // of the local header
    bool deflated = false;
    std::uint64_t data_offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
  };

  std::uint64_t position() const { return buffer_start_ + buffer_.size(); }

  Status pump(int mode) {
    std::array<Bytef, kWriteBuffer> out;
    for (;;) {
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&stream_, mode);
      if (rc == Z_STREAM_ERROR) return fail("compress " + entries_.back().name);
      const std::size_t n = out.size() - stream_.avail_out;
      TAVRIN_RETURN_IF_ERROR(put({reinterpret_cast<const char*>(out.data()), n}));
      if (mode == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return {};
    }
  }

  Status put(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes.remove_prefix(n);
      if (buffer_.size() == kWriteBuffer) TAVRIN_RETURN_IF_ERROR(flush());
    }
    return {};
  }

  Status flush() {
    // A whole buffer of zeros past the end is left as a hole: a silent recording costs no disk writes.
    static constexpr std::array<char, kWriteBuffer> kZeros{};
    if (buffer_.size() == kWriteBuffer && buffer_start_ >= end_ &&
        std::memcmp(buffer_.data(), kZeros.data(), kWriteBuffer) == 0) {
      buffer_start_ += buffer_.size();
      buffer_.clear();
      return {};
    }
    TAVRIN_RETURN_IF_ERROR(write_at(buffer_start_, {buffer_.data(), buffer_.size()}));
    buffer_start_ += buffer_.size();
    wipe_buffer();
    return {};
  }

  Status write_at(std::uint64_t offset, std::string_view bytes) {
    if (bytes.empty()) return {};
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(errno_error("write the export archive", n == 0 ? EIO : errno));
      done += static_cast<std::size_t>(n);
    }
    end_ = std::max(end_, offset + bytes.size());
    return {};
  }

  // The buffer held media plaintext too.
  void wipe_buffer() {
    if (!buffer_.empty()) explicit_bzero(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  int fd_;
  std::string buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::uint64_t end_ = 0;           // bytes written to the file
  std::vector<Entry> entries_;
  z_stream stream_{};
  bool deflating_ = false;
};

// The lines of media.jsonl, kept in memory up to 64 KiB and in an anonymous temporary file beyond.
class MediaLines {
 public:
  ~MediaLines() {
    if (file_) std::fclose(file_);
  }
  Status add(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    if (!file_ && memory_.size() + text.size() > kSpoolInMemory) {
      file_ = std::tmpfile();
      if (!file_) return fail(errno_error("spool media.jsonl", errno));
      TAVRIN_RETURN_IF_ERROR(append(memory_));
      memory_.clear();
    }
    if (file_) return append(text);
    memory_ += text;
    return {};
  }
  Status copy_into(ZipWriter& zip) {
    if (!file_) return zip.write(memory_);
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
      return fail(errno_error("read the media.jsonl spool", errno));
    }
    std::array<char, kWriteBuffer> chunk;
    for (;;) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file_);
      if (n > 0) TAVRIN_RETURN_IF_ERROR(zip.write({chunk.data(), n}));
      if (n < chunk.size()) break;
    }
    if (std::ferror(file_)) return fail(errno_error("read the media.jsonl spool", EIO));
    return {};
  }

 private:
  static constexpr std::size_t kSpoolInMemory = 65'536;
  Status append(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      return fail(errno_error("spool media.jsonl", errno));
    }
    return {};
  }
  std::string memory_;
  std::FILE* file_ = nullptr;
};

struct MediaTally {
  std::uint64_t included = 0;
  std::uint64_t missing_or_evicted = 0;
  std::uint64_t outside_capture_storage = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t unavailable() const { return missing_or_evicted + outside_capture_storage + unreadable; }
};

std::string manifest_text(const ExportRun& run, const ExportCounts& counts, const MediaTally& media) {
  nlohmann::json manifest = nlohmann::json::object();
  manifest["end_exclusive_utc"] = export_time_text(run.interval.end_ns);
  manifest["format_version"] = 1;
  manifest["inclusion"] = {{"activities", "overlap"},
                           {"frames", "capture_timestamp"},
                           {"meetings", "overlap"},
                           {"recordings", "whole_chunk_by_end_timestamp"}};
  manifest["media"] = {{"included", media.included},
                       {"missing_or_evicted", media.missing_or_evicted},
                       {"outside_capture_storage", media.outside_capture_storage},
                       {"unavailable", media.unavailable()},
                       {"unreadable", media.unreadable}};
  manifest["records"] = {{"activities", counts.activities},
                         {"frames", counts.frames},
                         {"meetings", counts.meetings},
                         {"recordings", counts.recordings}};
  manifest["selection"] = run.selection;
  manifest["start_inclusive_utc"] =
      run.interval.start_ns ? nlohmann::json(export_time_text(*run.interval.start_ns)) : nlohmann::json(nullptr);
  return manifest.dump(2);
}

// A record as its JSON line. A stored text that is not UTF-8 has no JSON form: the record fails to read.
Result<std::string> record_line(const nlohmann::json& record) {
  try {
    return record.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(std::string("read a timeline record: ") + e.what()));
  }
}

ExportOutcome failed(Error error) {
  return ExportOutcome{.kind = ExportOutcome::Kind::failed, .summary = {}, .error = std::move(error)};
}

ExportOutcome write_export_archive(PartialExport& partial, const fs::path& root, const ExportRun& run) {
  ZipWriter zip(partial.fd.get());

  // README first, then the four record entries as the snapshot hands their lines over.
  Status written = zip.begin_deflated("README.txt");
  if (written) written = zip.write(kReadme);
  if (!written) return failed(written.error());
  std::optional<Error> sink_failure;
  ExportItemSink sink = [&](const ExportItem& item) -> Status {
    if (is_set(run.cancelled)) return fail(export_error(TimelineExportError::Canceled));
    Status done;
    if (const auto* begin = std::get_if<ExportBeginEntry>(&item)) {
      done = zip.begin_deflated(begin->name);
    } else if (Result<std::string> line = record_line(std::get<nlohmann::json>(item)); line) {
      done = zip.write(*line);
    } else {
      done = fail(std::move(line).error());
    }
    if (!done && !sink_failure) sink_failure = done.error();
    return done;
  };
  Result<ExportSnapshot> snapshot = export_timeline_snapshot(run.database, run.interval, sink, run.running_meeting);
  if (!snapshot) return failed(sink_failure ? *sink_failure : snapshot.error());
  if (Status ended = zip.end_entry(); !ended) return failed(ended.error());
  const ExportCounts counts = snapshot->counts;
  if (counts.frames + counts.recordings + counts.meetings + counts.activities == 0) {
    return ExportOutcome{.kind = ExportOutcome::Kind::nothing_to_export, .summary = {}, .error = {}};
  }

  // The media, in one pass: each item read once, then either written or listed as unavailable, so that a
  // file evicted while the export runs is only one more unavailable item.
  const fs::path folder = partial.path.parent_path();
  std::optional<std::uint64_t> free_estimate = run.free_space ? run.free_space(folder) : std::nullopt;
  const std::uint64_t total = snapshot->media.size();
  if (run.progress) run.progress(0, total);
  MediaTally tally;
  MediaLines lines;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (is_set(run.cancelled)) return failed(export_error(TimelineExportError::Canceled));
    const ExportMediaItem& item = snapshot->media[i];
    Result<MediaRead> read = run.read_media(item, root);
    if (!read) return failed(read.error());
    nlohmann::json line = nlohmann::json::object();
    line["id"] = item.id;
    if (!read->bytes) {
      if (read->reason == "missing_or_evicted") ++tally.missing_or_evicted;
      if (read->reason == "outside_capture_storage") ++tally.outside_capture_storage;
      if (read->reason == "unreadable") ++tally.unreadable;
      line["reason"] = read->reason;
      line["status"] = "unavailable";
    } else {
      SecretBytes plain = std::move(*read->bytes);
      const std::uint64_t size = plain.size();
      if (free_estimate && *free_estimate < size) {
        free_estimate = run.free_space(folder);
        if (free_estimate && *free_estimate < size) return failed(export_error(TimelineExportError::InsufficientSpace));
      }
      if (free_estimate) *free_estimate -= std::min(*free_estimate, size);
      const std::string path = "media/" + item.id + "." + item.extension;
      if (Status added = zip.add_stored(path, plain.view(), run.cancelled); !added) return failed(added.error());
      plain = SecretBytes();  // wiped as it goes
      line["path"] = path;
      line["status"] = "included";
      ++tally.included;
    }
    if (Status kept = lines.add(line); !kept) return failed(kept.error());
    if (run.progress) run.progress(i + 1, total);
  }

  Status finished = zip.begin_deflated("media.jsonl");
  if (finished && is_set(run.cancelled)) finished = fail(export_error(TimelineExportError::Canceled));
  if (finished) finished = lines.copy_into(zip);
  if (finished) finished = zip.begin_deflated("manifest.json");
  if (finished) finished = zip.write(manifest_text(run, counts, tally));
  if (finished) finished = zip.finish();
  if (!finished) return failed(finished.error());
  return ExportOutcome{.kind = ExportOutcome::Kind::completed,
                       .summary = {.counts = counts, .media_included = tally.included,
                                   .media_unavailable = tally.unavailable()},
                       .error = {}};
}

Result<fs::path> validate_export_destination(const fs::path& path, const fs::path& app_data_root) {
  if (!path.has_filename()) return fail("Missing export filename");
  const std::string ext = path.extension().string();
  if (!path.is_absolute() || !same_letters(ext, ".zip")) return fail(export_error(TimelineExportError::InvalidDestination));
  if (!path.has_parent_path()) return fail("Missing export folder");
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return fail(errno_error("resolve " + path.parent_path().string(), ec.value()));
  const fs::path root = fs::weakly_canonical(app_data_root, ec);
  if (ec) return fail(errno_error("resolve " + app_data_root.string(), ec.value()));
  if (path_is_within(parent, root)) return fail(export_error(TimelineExportError::DestinationInStorage));
  const fs::path destination = parent / path.filename();
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(export_error(TimelineExportError::InvalidDestination));
  } else if (errno != ENOENT) {
    return fail(errno_error("inspect " + destination.string(), errno));
  }
  return destination;
}

}  // namespace

std::string_view export_error_text(TimelineExportError kind) {
  switch (kind) {
    case TimelineExportError::InvalidDestination: return "Choose a ZIP file in a writable folder.";
    case TimelineExportError::DestinationInStorage: return "Choose a destination outside Tavrin storage.";
    case TimelineExportError::ExportFileUnprotected: return "Could not protect the export file in the selected folder.";
    case TimelineExportError::RecoveryInfoUnprotected: return "Could not protect the export recovery information.";
    case TimelineExportError::KeyStoreLocked: return "Unlock the device key store and try exporting again.";
    case TimelineExportError::InsufficientSpace: return "There is not enough free space to save this export.";
    case TimelineExportError::Canceled: return "The export was canceled.";
  }
  return "";
}

Error export_error(TimelineExportError kind) {
  return Error(std::string(export_error_text(kind)),
               std::string(kErrorCodePrefix) + std::string(kErrorNames[static_cast<std::size_t>(kind)]));
}

std::optional<TimelineExportError> export_error_kind(const Error& error) {
  if (!error.code().starts_with(kErrorCodePrefix)) return std::nullopt;
  const std::string_view name = std::string_view(error.code()).substr(kErrorCodePrefix.size());
  for (std::size_t i = 0; i < kErrorNames.size(); ++i) {
    if (kErrorNames[i] == name) return static_cast<TimelineExportError>(i);
  }
  return std::nullopt;
}

std::string export_failure_text(const Error& error) {
  if (auto kind = export_error_kind(error)) return std::string(export_error_text(*kind));
  if (error.code() == kExportDatabaseLockedCode) return "Time Machine storage could not be unlocked.";
  if (error.code().starts_with("errno:")) {
    const int err = std::atoi(error.code().c_str() + 6);
    if (err == EACCES || err == EPERM) return "Tavrin could not access the export files or destination.";
    if (err == ENOSPC || err == EDQUOT) return std::string(export_error_text(TimelineExportError::InsufficientSpace));
    if (err == EFBIG) return "This destination cannot store a file of this size.";
    return "Could not read or write the Time Machine export.";
  }
  return "Could not complete the Time Machine export.";
}

std::string_view export_readme_text() { return kReadme; }

std::optional<std::uint64_t> query_free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

ExportOutcome run_timeline_export(const ExportRun& run) {
  if (!run.app_data_root) return failed(Error("Tavrin home unavailable"));
  Result<fs::path> destination = validate_export_destination(run.destination, *run.app_data_root);
  if (!destination) return failed(destination.error());
  std::error_code ec;
  const fs::path root = fs::canonical(run.capture_root, ec);
  if (ec) return failed(errno_error("resolve " + run.capture_root.string(), ec.value()));
  ignore_error(recover_interrupted_export(run.journal_folder),
               "an interrupted export that cannot be settled now is tried again at the next export");
  if (is_set(run.cancelled)) return ExportOutcome{.kind = ExportOutcome::Kind::canceled, .summary = {}, .error = {}};
  Result<PartialExport> partial = begin_partial_export(destination->parent_path(), run.journal_folder);
  if (!partial) return failed(partial.error());

  // Whatever ends the writing, the partial file is published or removed below, never left behind.
  ExportOutcome outcome;
  try {
    outcome = write_export_archive(*partial, root, run);
  } catch (const std::exception& e) {
    outcome = failed(Error(std::string("write the export archive: ") + e.what()));
  }
  if (outcome.kind == ExportOutcome::Kind::completed) {
    if (Status flushed = run.flush(partial->fd.get()); !flushed) {
      // The entry stays for the clean-up; a file that cannot be deleted is the failure reported.
      if (Status removed = discard_partial_export(*partial); !removed) return failed(removed.error());
      return failed(flushed.error());
    }
    if (is_set(run.cancelled)) {
      if (Status removed = finish_partial_export(*partial, std::nullopt); !removed) return failed(removed.error());
      return ExportOutcome{.kind = ExportOutcome::Kind::canceled, .summary = {}, .error = {}};
    }
    if (Status published = finish_partial_export(*partial, *destination); !published) return failed(published.error());
    return outcome;
  }
  if (Status removed = finish_partial_export(*partial, std::nullopt); !removed) return failed(removed.error());
  if (outcome.kind == ExportOutcome::Kind::failed &&
      export_error_kind(outcome.error) == TimelineExportError::Canceled) {
    return ExportOutcome{.kind = ExportOutcome::Kind::canceled, .summary = {}, .error = {}};
  }
  return outcome;
}

}  // namespace tavrin::memory::recall
