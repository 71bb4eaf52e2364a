#include "memory/recall/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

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
constexpr std::size_t kPipeCapacity = 1 << 20;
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

Error zip_failure(zip_error_t* error, std::string_view what) {
  const int sys = zip_error_code_system(error);
  if (zip_error_system_type(error) == ZIP_ET_SYS && sys != 0) return errno_error(what, sys);
  return Error(std::string(what) + ": " + zip_error_strerror(error), "zip:" + std::to_string(zip_error_code_zip(error)));
}

// ---- the archive file: libzip writes (and, for the second pass, reads) through our descriptor ------------

class ArchiveFile {
 public:
  explicit ArchiveFile(int fd) : fd_(fd) { zip_error_init(&error_); }
  ~ArchiveFile() { zip_error_fini(&error_); }

  zip_source_t* source() {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&ArchiveFile::callback, this, &err);
    zip_error_fini(&err);
    return src;
  }
  // The descriptor's errno behind the last failed write, for the user's sentence.
  int last_errno() const { return last_errno_; }

 private:
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveFile*>(self)->handle(data, len, cmd);
  }

  zip_int64_t io_failure(int code) {
    last_errno_ = errno;
    zip_error_set(&error_, code, errno);
    return -1;
  }

  bool flush() {
    // A whole buffer of zeros past the end is left as a hole: a silent recording costs no disk writes.
    static constexpr std::array<std::uint8_t, kWriteBuffer> kZeros{};
    if (buffer_.size() == kWriteBuffer && buffer_start_ >= end_ &&
        std::memcmp(buffer_.data(), kZeros.data(), kWriteBuffer) == 0) {
      buffer_start_ += buffer_.size();
      end_ = buffer_start_;
      buffer_.clear();
      return true;
    }
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                 static_cast<off_t>(buffer_start_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_start_ += buffer_.size();
    end_ = std::max(end_, buffer_start_);
    buffer_.clear();
    return true;
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_STAT,
            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_BEGIN_WRITE_CLONING, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
      case ZIP_SOURCE_STAT: {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return io_failure(ZIP_ER_READ);
        auto* out = static_cast<zip_stat_t*>(data);
        zip_stat_init(out);
        out->valid = ZIP_STAT_SIZE;
        out->size = static_cast<zip_uint64_t>(st.st_size);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        read_pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        ssize_t n;
        do {
          n = ::pread(fd_, data, len, static_cast<off_t>(read_pos_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return io_failure(ZIP_ER_READ);
        read_pos_ += static_cast<std::uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return io_failure(ZIP_ER_SEEK);
        const zip_int64_t at = zip_source_seek_compute_offset(read_pos_, static_cast<zip_uint64_t>(st.st_size), data,
                                                              len, &error_);
        if (at < 0) return -1;
        read_pos_ = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_pos_);
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_BEGIN_WRITE_CLONING: {
        // Cloning keeps the archive's first `len` bytes: the entries an earlier pass wrote stay where they are.
        const std::uint64_t keep = cmd == ZIP_SOURCE_BEGIN_WRITE ? 0 : len;
        if (::ftruncate(fd_, static_cast<off_t>(keep)) != 0) return io_failure(ZIP_ER_WRITE);
        buffer_.clear();
        buffer_start_ = end_ = keep;
        return 0;
      }
      case ZIP_SOURCE_WRITE: {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + len);
        if (buffer_.size() >= kWriteBuffer && !flush()) return io_failure(ZIP_ER_WRITE);
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        if (!flush()) return io_failure(ZIP_ER_WRITE);
        const zip_int64_t at = zip_source_seek_compute_offset(buffer_start_, end_, data, len, &error_);
        if (at < 0) return -1;
        buffer_start_ = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(buffer_start_ + buffer_.size());
      case ZIP_SOURCE_COMMIT_WRITE:
        if (!flush()) return io_failure(ZIP_ER_WRITE);
        if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return io_failure(ZIP_ER_WRITE);
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        buffer_.clear();
        return 0;
      case ZIP_SOURCE_REMOVE:
        if (::ftruncate(fd_, 0) != 0) return io_failure(ZIP_ER_REMOVE);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  int fd_;
  zip_error_t error_;
  int last_errno_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::uint64_t end_ = 0;           // bytes the file holds
  std::uint64_t read_pos_ = 0;
};

// ---- entry sources ---------------------------------------------------------------------------------------

// What an entry's bytes come from; read() gives 0 at the end and -1 (with `error`) on failure.
class EntryBytes {
 public:
  virtual ~EntryBytes() = default;
  virtual Status open() { return {}; }
  virtual Result<std::size_t> read(std::uint8_t* out, std::size_t len) = 0;
  virtual void close() {}
  // Known for media (stored, ordinary entries); none for the records, which libzip then writes as ZIP64.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

struct SourceState {
  std::unique_ptr<EntryBytes> bytes;
  zip_error_t error;
  std::optional<Error>* failure;  // the first failure of any entry, kept for the caller
};

zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* state = static_cast<SourceState*>(user);
  auto failed = [&](const Error& error) -> zip_int64_t {
    if (!*state->failure) *state->failure = error;
    zip_error_set(&state->error, ZIP_ER_READ, 0);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      if (Status opened = state->bytes->open(); !opened) return failed(opened.error());
      return 0;
    case ZIP_SOURCE_READ: {
      Result<std::size_t> n = state->bytes->read(static_cast<std::uint8_t*>(data), len);
      if (!n) return failed(n.error());
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      state->bytes->close();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* out = static_cast<zip_stat_t*>(data);
      zip_stat_init(out);
      if (auto size = state->bytes->size()) {
        out->valid |= ZIP_STAT_SIZE;
        out->size = *size;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&state->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&state->error);
      delete state;
      return 0;
    default:
      zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class TextBytes : public EntryBytes {
 public:
  explicit TextBytes(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::uint8_t* out, std::size_t len) override {
    const std::size_t n = std::min(len, text_.size() - at_);
    std::memcpy(out, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The records on their way from the snapshot's thread to libzip's: bounded, so neither side gets ahead of
// the other by more than a megabyte, and nothing is spooled.
class RecordPipe {
 public:
  // From the snapshot's thread. Fails once libzip has stopped reading.
  Status push(std::string bytes, bool end_of_entry) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return abandoned_ || queued_ < kPipeCapacity; });
    if (abandoned_) return fail("the archive stopped taking records");
    queued_ += bytes.size();
    chunks_.push_back({std::move(bytes), end_of_entry});
    data_.notify_all();
    return {};
  }
  void finish(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    data_.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    space_.notify_all();
  }

  // From libzip's thread: up to `len` bytes of the current entry; 0 at its end.
  Result<std::size_t> pull(std::uint8_t* out, std::size_t len) {
    std::unique_lock lock(mutex_);
    data_.wait(lock, [&] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) {
      if (error_) return fail(*error_);
      return fail("the snapshot ended before its entries");
    }
    Chunk& front = chunks_.front();
    if (front.at == front.bytes.size()) {
      const bool end = front.end_of_entry;
      queued_ -= front.bytes.size();
      chunks_.pop_front();
      space_.notify_all();
      if (end) return std::size_t{0};
      lock.unlock();
      return pull(out, len);
    }
    const std::size_t n = std::min(len, front.bytes.size() - front.at);
    std::memcpy(out, front.bytes.data() + front.at, n);
    front.at += n;
    return n;
  }

 private:
  struct Chunk {
    std::string bytes;
    bool end_of_entry = false;
    std::size_t at = 0;
  };
  std::mutex mutex_;
  std::condition_variable data_;
  std::condition_variable space_;
  std::deque<Chunk> chunks_;
  std::size_t queued_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<Error> error_;
};

class PipeBytes : public EntryBytes {
 public:
  explicit PipeBytes(RecordPipe& pipe) : pipe_(pipe) {}
  Result<std::size_t> read(std::uint8_t* out, std::size_t len) override { return pipe_.pull(out, len); }

 private:
  RecordPipe& pipe_;
};

// A media entry's bytes, read again when libzip opens it (the first read only decided it is available),
// handed over in slices with the cancel flag read before each one.
class MediaBytes : public EntryBytes {
 public:
  MediaBytes(ExportMediaItem item, fs::path root, std::uint64_t size, const ExportRun& run, std::function<void()> done)
      : item_(std::move(item)), root_(std::move(root)), size_(size), run_(run), done_(std::move(done)) {}

  Status open() override {
    TAVRIN_ASSIGN_OR_RETURN(MediaRead read, run_.read_media(item_, root_));
    if (!read.bytes || read.bytes->size() != size_) return fail(errno_error("read " + item_.id, EIO));
    plain_ = std::move(*read.bytes);
    at_ = 0;
    return {};
  }
  Result<std::size_t> read(std::uint8_t* out, std::size_t len) override {
    if (at_ % kMediaSlice == 0 && at_ < plain_.size() && is_set(run_.cancelled)) {
      return fail(export_error(TimelineExportError::Canceled));
    }
    const std::size_t slice_left = kMediaSlice - at_ % kMediaSlice;
    const std::size_t n = std::min({len, plain_.size() - at_, slice_left});
    std::memcpy(out, plain_.data() + at_, n);
    at_ += n;
    return n;
  }
  void close() override {
    plain_ = SecretBytes();  // wiped as it goes
    if (done_) done_();
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  ExportMediaItem item_;
  fs::path root_;
  std::uint64_t size_;
  const ExportRun& run_;
  std::function<void()> done_;
  SecretBytes plain_;
  std::size_t at_ = 0;
};

// ---- writing ---------------------------------------------------------------------------------------------

time_t dos_epoch() {
  // libzip writes the DOS time in local time; this is 1980-01-01 00:00 on the local clock.
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class ZipSession {
 public:
  ZipSession(ArchiveFile& file, int flags, std::optional<Error>& failure) : failure_(failure) {
    zip_source_t* src = file.source();
    zip_error_t err;
    zip_error_init(&err);
    if (src) {
      archive_ = zip_open_from_source(src, flags, &err);
      if (!archive_) {
        open_error_ = zip_failure(&err, "open the export archive");
        zip_source_free(src);
      }
    } else {
      open_error_ = Error("open the export archive");
    }
    zip_error_fini(&err);
  }
  ~ZipSession() {
    if (archive_) zip_discard(archive_);
  }
  Status opened() const {
    if (open_error_) return fail(*open_error_);
    return {};
  }

  Status add(const std::string& name, std::unique_ptr<EntryBytes> bytes, bool deflate) {
    auto* state = new SourceState{std::move(bytes), {}, &failure_};
    zip_error_init(&state->error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(entry_callback, state, &err);
    zip_error_fini(&err);
    if (!src) {
      zip_error_fini(&state->error);
      delete state;
      return fail("add " + name + " to the export archive");
    }
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(zip_failure(zip_get_error(archive_), "add " + name + " to the export archive"));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, at, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0 ||
        zip_file_set_mtime(archive_, at, dos_epoch(), 0) != 0 ||
        zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, kEntryAttributes) != 0) {
      return fail(zip_failure(zip_get_error(archive_), "set up " + name));
    }
    return {};
  }

  // Writes every added entry and the central directory.
  Status close() {
    if (zip_close(archive_) == 0) {
      archive_ = nullptr;
      return {};
    }
    Error error = failure_ ? *failure_ : zip_failure(zip_get_error(archive_), "write the export archive");
    return fail(std::move(error));
  }

 private:
  zip_t* archive_ = nullptr;
  std::optional<Error> open_error_;
  std::optional<Error>& failure_;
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

ExportOutcome failed(Error error) {
  return ExportOutcome{.kind = ExportOutcome::Kind::failed, .summary = {}, .error = std::move(error)};
}

ExportOutcome write_export_archive(PartialExport& partial, const fs::path& root, const ExportRun& run) {
  ArchiveFile file(partial.fd.get());
  std::optional<Error> failure;

  // The records: README first, then the four entries while the snapshot streams them in.
  Result<ExportSnapshot> snapshot = fail("the snapshot did not run");
  {
    ZipSession zip(file, ZIP_CREATE | ZIP_TRUNCATE, failure);
    if (Status opened = zip.opened(); !opened) return failed(opened.error());
    RecordPipe pipe;
    Status added = zip.add("README.txt", std::make_unique<TextBytes>(std::string(kReadme)), true);
    for (const char* name : {"frames.jsonl", "recordings.jsonl", "meetings.jsonl", "activities.jsonl"}) {
      if (added) added = zip.add(name, std::make_unique<PipeBytes>(pipe), true);
    }
    if (!added) return failed(added.error());
    std::thread producer([&] {
      bool open_entry = false;
      ExportItemSink sink = [&](const ExportItem& item) -> Status {
        if (is_set(run.cancelled)) return fail(export_error(TimelineExportError::Canceled));
        if (std::holds_alternative<ExportBeginEntry>(item)) {
          if (open_entry) {
            TAVRIN_RETURN_IF_ERROR(pipe.push({}, true));
          }
          open_entry = true;
          return {};
        }
        return pipe.push(std::get<nlohmann::json>(item).dump() + "\n", false);
      };
      snapshot = export_timeline_snapshot(run.database, run.interval, sink,
                                          run.running_meeting ? run.running_meeting() : std::nullopt);
      if (snapshot && open_entry) (void)pipe.push({}, true);
      pipe.finish(snapshot ? std::nullopt : std::optional<Error>(snapshot.error()));
    });
    Status closed = zip.close();
    pipe.abandon();
    producer.join();
    if (!snapshot) return failed(snapshot.error());
    if (!closed) return failed(closed.error());
  }
  const ExportCounts counts = snapshot->counts;
  if (counts.frames + counts.recordings + counts.meetings + counts.activities == 0) {
    return ExportOutcome{.kind = ExportOutcome::Kind::nothing_to_export, .summary = {}, .error = {}};
  }

  // The media: each decided (read, checked, counted) before its entry is added; libzip reads it again.
  const std::uint64_t total = snapshot->media.size();
  if (run.progress) run.progress(0, total);
  const fs::path folder = partial.path.parent_path();
  std::optional<std::uint64_t> free_estimate = run.free_space ? run.free_space(folder) : std::nullopt;
  MediaTally tally;
  std::string media_lines;
  struct Included {
    ExportMediaItem item;
    std::uint64_t size;
    std::uint64_t position;
  };
  std::vector<Included> included;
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
      const std::uint64_t size = read->bytes->size();
      if (free_estimate && *free_estimate < size) {
        free_estimate = run.free_space(folder);
        if (free_estimate && *free_estimate < size) return failed(export_error(TimelineExportError::InsufficientSpace));
      }
      if (free_estimate) *free_estimate -= std::min(*free_estimate, size);
      const std::string path = "media/" + item.id + "." + item.extension;
      line["path"] = path;
      line["status"] = "included";
      included.push_back({item, size, i + 1});
      ++tally.included;
    }
    media_lines += line.dump() + "\n";
  }

  {
    ZipSession zip(file, 0, failure);
    if (Status opened = zip.opened(); !opened) return failed(opened.error());
    for (Included& entry : included) {
      auto done = [&run, position = entry.position, total] {
        if (run.progress) run.progress(position, total);
      };
      const std::string name = "media/" + entry.item.id + "." + entry.item.extension;
      if (Status added = zip.add(name, std::make_unique<MediaBytes>(entry.item, root, entry.size, run, done), false);
          !added) {
        return failed(added.error());
      }
    }
    if (is_set(run.cancelled)) return failed(export_error(TimelineExportError::Canceled));
    Status added = zip.add("media.jsonl", std::make_unique<TextBytes>(std::move(media_lines)), true);
    if (added) added = zip.add("manifest.json", std::make_unique<TextBytes>(manifest_text(run, counts, tally)), true);
    if (!added) return failed(added.error());
    if (Status closed = zip.close(); !closed) return failed(closed.error());
  }
  if (run.progress) run.progress(total, total);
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
  Result<fs::path> destination = validate_export_destination(run.destination, run.app_data_root);
  if (!destination) return failed(destination.error());
  std::error_code ec;
  const fs::path root = fs::canonical(run.capture_root, ec);
  if (ec) return failed(errno_error("resolve " + run.capture_root.string(), ec.value()));
  ignore_error(recover_interrupted_export(run.journal_folder),
               "an interrupted export that cannot be settled now is tried again at the next export");
  if (is_set(run.cancelled)) return ExportOutcome{.kind = ExportOutcome::Kind::canceled, .summary = {}, .error = {}};
  Result<PartialExport> partial = begin_partial_export(destination->parent_path(), run.journal_folder);
  if (!partial) return failed(partial.error());

  ExportOutcome outcome = write_export_archive(*partial, root, run);
  if (outcome.kind == ExportOutcome::Kind::completed) {
    if (Status flushed = fsync_file(partial->fd.get()); !flushed) {
      ignore_error(finish_partial_export(*partial, std::nullopt),
                   "the flush failure is the error reported; the partial file is only closed");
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
