#include "models/install/download.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "models/install/install_state.hpp"
#include "models/manifest.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::models::install {
namespace fs = std::filesystem;
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kHashBufferBytes = 1'048'576;

float window_end(const FileDownloadRequest& request) { return request.percent_base + request.percent_span; }

void emit_record(const AppHandle& app, const FileDownloadRequest& request, std::string stage, float percent,
                 InstallPhase phase, std::string detail) {
  auto record = ModelInstallProgress::for_context(request.progress, std::move(stage), percent);
  record.phase = phase;
  record.detail = std::move(detail);
  emit_model_install_progress(std::move(record), app);
}

bool cancel_requested(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// Watches one download from beside it: every tick it looks at the cancel flag and aborts the transfer
// through its cancel token once the flag is set. A server that sends nothing is waited for until then.
struct DownloadWatch {
  CancelToken token;
  AsyncEvent stop;
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};

  void abort() {
    cancelled.store(true);
    token.cancel();
  }
};

Task<void> watch_download(std::shared_ptr<DownloadWatch> watch, CancelFlag cancel, InstallTimings timings) {
  while (!watch->finished.load()) {
    Task<Status> waiting = watch->stop.wait();
    (void)co_await with_timeout(std::move(waiting), timings.tick);
    if (watch->finished.load()) break;
    if (cancel_requested(cancel)) {
      watch->abort();
      break;
    }
  }
}

// Ends the watch when the download ends, however it ends.
struct WatchStopper {
  std::shared_ptr<DownloadWatch> watch;
  ~WatchStopper() {
    watch->finished.store(true);
    watch->stop.set();
  }
};

// Smoothed download speed as the records carry it.
struct RateMeter {
  std::optional<std::pair<std::uint64_t, SteadyTime>> reference;
  std::optional<double> smoothed;

  std::optional<double> sample(std::uint64_t received, SteadyTime now) {
    if (!reference) {
      reference.emplace(received, now);
      return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(now - reference->second).count();
    if (!(seconds > 0)) return smoothed;
    const double bytes = received >= reference->first ? static_cast<double>(received - reference->first) : 0.0;
    const double current = bytes / seconds;
    smoothed = smoothed ? 0.7 * *smoothed + 0.3 * current : current;
    reference.emplace(received, now);
    return smoothed;
  }
};

class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(fmt::format("open {}: {}", path_.string(), std::strerror(errno)));
    return {};
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("write {}: {}", path_.string(), std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status sync_and_close() {
    if (::fsync(fd_) != 0) return fail(fmt::format("sync {}: {}", path_.string(), std::strerror(errno)));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
      return fail(fmt::format("flush {}: {}", path_.string(), std::strerror(errno)));
    }
    return {};
  }
  // The file has been moved into place (or removed by the move's own failure path).
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// A pinned digest that no SHA-256 can match would fail only after the whole file (gigabytes for a chat
// model) had been fetched.
Status check_pinned_digest(const FileDownloadRequest& request) {
  if (const auto* sha = std::get_if<Sha256Integrity>(&request.integrity); sha && sha->expected_hex.empty()) {
    // Nothing to verify against is no corrupt download: this build was made without the file's digest.
    return fail(fmt::format("This build cannot install {}: it was made without a pinned SHA-256 digest for the "
                               "download, so the file could not be verified. Use a Tavrin build that pins the digests "
                               "of its downloads.",
                               request.destination.filename().string()));
  }
  if (const auto* sha = std::get_if<Sha256Integrity>(&request.integrity); sha && !is_sha256_hex(sha->expected_hex)) {
    return fail(fmt::format("download SHA-256 mismatch: expected {}, got nothing: no SHA-256 digest is pinned",
                               sha->expected_hex));
  }
  return {};
}

// A file already in place and complete is kept: true when it is, its record sent.
Task<bool> reuse_existing_file(const AppHandle& app, const FileDownloadRequest& request, const InstallTimings& timings) {
  struct stat existing {};
  if (::stat(request.destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    const auto size = static_cast<std::uint64_t>(existing.st_size);
    bool reuse = false;
    if (std::holds_alternative<Sha256Integrity>(request.integrity)) {
      emit_record(app, request, "Verifying existing files", request.percent_base, InstallPhase::verifying,
                  fmt::format("checking {} ({})", request.destination.string(), format_size(size)));
      HashProgress report = [&app, &request](std::uint64_t hashed, std::uint64_t total) {
        emit_record(app, request, "Verifying existing files", request.percent_base, InstallPhase::verifying,
                    fmt::format("{} / {}", format_size(hashed), format_size(total)));
      };
      auto check = [path = request.destination, size, integrity = request.integrity, report,
                    interval = timings.progress_interval, clock = timings.clock] {
        return existing_file_matches(path, size, integrity, report, interval, *clock);
      };
      reuse = co_await run_blocking(std::move(check));
    } else if (!request.force_download) {
      reuse = existing_file_matches(request.destination, size, request.integrity, {});
    }
    if (reuse) {
      emit_record(app, request, request.stage_label, window_end(request), InstallPhase::done,
                  fmt::format("already present ({})", format_size(size)));
      co_return true;
    }
  }
  co_return false;
}

// The download checked against its declared length and its integrity, then put in place.
Task<Status> verify_and_place(const AppHandle& app, const FileDownloadRequest& request, const InstallTimings& timings,
                              TempFile& temporary, std::optional<std::uint64_t> declared, std::uint64_t received,
                              std::string digest) {
  emit_record(app, request, request.stage_label, window_end(request), InstallPhase::finalizing,
              fmt::format("finalizing ({})", format_size(received)));

  if (declared && *declared != received) {
    co_return fail(fmt::format("download truncated: expected {} ({}), got {} ({})", *declared, format_size(*declared),
                               received, format_size(received)));
  }
  if (const auto* sha = std::get_if<Sha256Integrity>(&request.integrity)) {
    if (!digest_matches(sha->expected_hex, digest)) {
      co_return fail(fmt::format("download SHA-256 mismatch: expected {}, got {}", sha->expected_hex, digest));
    }
  } else if (const auto* min = std::get_if<MinBytesIntegrity>(&request.integrity); received < min->min_bytes) {
    co_return fail(fmt::format("download too small: expected at least {} ({}), got {} ({})", min->min_bytes,
                               format_size(min->min_bytes), received, format_size(received)));
  }

  temporary.keep();  // the replacement removes it itself when it fails
  Task<Status> replacing = replace_with_retry(temporary.path(), request.destination, timings.replace_retry_delays);
  Status replaced = co_await std::move(replacing);
  if (!replaced) co_return replaced;

  emit_record(app, request, request.stage_label, window_end(request), InstallPhase::done,
              fmt::format("done ({})", format_size(received)));
  co_return Status{};
}

Task<Status> install_model_files_impl(const HttpClient& client, const AppHandle& app,
                                      const FileDownloadRequest& request) {
  if (Status pinned = check_pinned_digest(request); !pinned) co_return pinned;
  const InstallTimings timings = install_settings(app).timings;
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string suffix, random_suffix(), "name the partial download");
  const fs::path temporary_path = request.destination.string() + fmt::format(".part-{}-{}", ::getpid(), suffix);

  Task<bool> reusing = reuse_existing_file(app, request, timings);
  if (co_await std::move(reusing)) co_return Status{};

  // Model and runtime folders are owner-only.
  if (const fs::path parent = request.destination.parent_path(); !parent.empty()) {
    if (auto made = ensure_private_dir(parent); !made) {
      co_return fail(fmt::format("create dir {}: {}", parent.string(), made.error().what()));
    }
  }

  auto watch = std::make_shared<DownloadWatch>();
  WatchStopper stopper{watch};
  auto executor = co_await boost::asio::this_coro::executor;
  spawn(executor, watch_download(watch, request.progress.cancel, timings), "download watch");

  HttpClientRequest get("GET", request.url);
  get.cancel = watch->token;
  Task<Result<HttpBodyStream>> opening = client.open(std::move(get));
  Result<HttpBodyStream> opened = co_await std::move(opening);
  if (!opened) {
    if (watch->cancelled.load()) co_return fail(std::string(kInstallCancelled));
    co_return fail(fmt::format("GET {}: {}", request.url, opened.error().what()));
  }
  HttpBodyStream stream = std::move(*opened);
  if (stream.status() >= 400 && stream.status() <= 599) {
    co_return fail(fmt::format("GET {}: HTTP status {}", request.url, stream.status()));
  }
  std::optional<std::uint64_t> declared;
  if (auto length = stream.headers().get("content-length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) declared = value;
  }
  TempFile temporary(temporary_path);
  if (auto opened_file = temporary.open(); !opened_file) co_return opened_file;
  Sha256 hash;
  std::uint64_t received = 0;
  const Clock& clock = *timings.clock;
  SteadyTime last_event = clock.monotonic_now();
  RateMeter rate;

  for (;;) {
    Task<Result<std::optional<std::string>>> reading = stream.next();
    Result<std::optional<std::string>> chunk = co_await std::move(reading);
    if (cancel_requested(request.progress.cancel) || watch->cancelled.load()) {
      co_return fail(std::string(kInstallCancelled));
    }
    if (!chunk) co_return fail(fmt::format("download chunk: {}", chunk.error().what()));
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    hash.update(byte_view(bytes));
    if (auto written = temporary.write(bytes); !written) co_return written;
    received += bytes.size();
    const SteadyTime now = clock.monotonic_now();
    if (now - last_event > timings.progress_interval) {
      auto record = ModelInstallProgress::for_context(request.progress, request.stage_label, request.percent_base);
      record.phase = InstallPhase::downloading;
      record.downloaded_bytes = received;
      if (declared) {
        const float fraction = *declared == 0 ? 1.0f
                                              : std::min(1.0f, static_cast<float>(received) / static_cast<float>(*declared));
        record.percent = std::clamp(request.percent_base + request.percent_span * fraction, 0.0f, 100.0f);
        record.total_bytes = *declared;
        record.detail = fmt::format("{} / {}", format_size(received), format_size(*declared));
      } else {
        record.detail = format_size(received);
      }
      record.bytes_per_sec = rate.sample(received, now);
      emit_model_install_progress(std::move(record), app);
      last_event = now;
    }
  }

  auto syncing = [&temporary] { return temporary.sync_and_close(); };
  Status synced = co_await run_blocking(std::move(syncing));
  if (!synced) co_return synced;
  const std::string digest = hex_encode_lower(hash.finish());

  Task<Status> placing = verify_and_place(app, request, timings, temporary, declared, received, digest);
  co_return co_await std::move(placing);
}

}  // namespace

InstallSettings install_settings(const AppHandle& app) {
  if (auto managed = app.try_state<InstallSettings>()) return *managed;
  return InstallSettings{};
}

Task<Status> install_model_files(const HttpClient& client, const AppHandle& app, const FileDownloadRequest& request) {
  return install_model_files_impl(client, app, request);
}

Task<Status> download_to_file(const AppHandle& app, FileDownloadRequest request) {
  request.force_download = false;
  auto client = install_state_of(app)->download_client(install_settings(app));
  if (!client) co_return fail(client.error());
  co_return co_await install_model_files_impl(*client, app, request);
}

Task<Status> download_to_file_forced(const AppHandle& app, FileDownloadRequest request) {
  request.force_download = true;
  auto client = install_state_of(app)->download_client(install_settings(app));
  if (!client) co_return fail(client.error());
  co_return co_await install_model_files_impl(*client, app, request);
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(expected[i])) != std::tolower(static_cast<unsigned char>(actual[i]))) {
      return false;
    }
  }
  return true;
}

bool existing_file_matches(const fs::path& path, std::uint64_t size, const FileIntegrity& integrity,
                           const HashProgress& progress, std::chrono::milliseconds progress_interval,
                           const Clock& clock) {
  if (const auto* min = std::get_if<MinBytesIntegrity>(&integrity)) return size >= min->min_bytes;
  const auto& sha = std::get<Sha256Integrity>(integrity);
  auto digest = sha256_file_hex(path, size, progress, progress_interval, clock);
  return digest && digest_matches(sha.expected_hex, *digest);
}

Result<std::string> sha256_file_hex(const fs::path& path, std::uint64_t total, const HashProgress& progress,
                                    std::chrono::milliseconds progress_interval, const Clock& clock,
                                    const CancelToken& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::vector<std::uint8_t> buffer(kHashBufferBytes);
  Sha256 hash;
  std::uint64_t hashed = 0;
  const auto interval = progress_interval;
  auto noted = clock.monotonic_now();
  for (;;) {
    if (stop.cancelled()) {
      ::close(fd);
      return fail("hashing " + path.string() + " was stopped", "cancelled");
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    hash.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
    if (clock.monotonic_now() - noted > interval) {
      if (progress) progress(hashed, total);
      noted = clock.monotonic_now();
    }
  }
  ::close(fd);
  return hex_encode_lower(hash.finish());
}

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string format_size(std::uint64_t bytes) {
  // printf rounds an exact half to the even digit, as the size texts want ("512 bytes" reads 0 KB).
  char text[64];
  const double value = static_cast<double>(bytes);
  if (bytes < 1'048'576) {
    std::snprintf(text, sizeof text, "%.0f KB", value / 1024.0);
  } else if (bytes < 1'073'741'824) {
    std::snprintf(text, sizeof text, "%.0f MB", value / 1'048'576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", value / 1'073'741'824.0);
  }
  return text;
}

Result<std::string> random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  TAVRIN_RETURN_IF_ERROR(fill_random(bytes));
  return hex_encode_lower(bytes);
}

Result<fs::path> create_staging_dir(const fs::path& parent, std::string_view prefix) {
  TAVRIN_ASSIGN_OR_RETURN(std::string suffix, random_suffix(), "name a runtime staging directory");
  const fs::path dir = parent / fmt::format("{}-{}-{}", prefix, ::getpid(), suffix);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("create runtime staging directory: {}", std::strerror(errno)));
  }
  return dir;
}

}  // namespace tavrin::models::install
