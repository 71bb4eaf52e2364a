// The one download engine of the installer: one file per call, from an HTTPS URL to its final path. A
// valid file already in place is reused; otherwise the body streams into a fresh temporary file beside
// the destination while it is hashed, progress goes out as install progress records, the cancel flag
// ends the call (a server that sends nothing is waited for until then), and only a file that passes its
// length and integrity checks is moved over the destination. Also the installer's small shared pieces:
// the download client, size texts, hashing, the installer lock, staging folders and the timings every
// wait here is taken from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "models/install/progress.hpp"
#include "models/install/sources.hpp"

namespace tavrin::models::install {

// The waits of the installer. Tests shorten them; nothing here waits on a clock of its own.
struct InstallTimings {
  // How often a download looks at its cancel flag while no bytes arrive.
  std::chrono::milliseconds tick{1000};
  // Progress records of one file are at least this far apart.
  std::chrono::milliseconds progress_interval{500};
  std::chrono::milliseconds connect_timeout{30000};
  // Waits before the 2nd, 3rd, ... attempt to move a finished download into place.
  std::vector<std::chrono::milliseconds> replace_retry_delays{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                                             std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000)};
  // Waits before each attempt to rename a runtime folder (the first is normally zero).
  std::vector<std::chrono::milliseconds> rename_retry_delays{std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000)};
  // How long a staged llama-server may take to answer --version.
  std::chrono::milliseconds validation_timeout{10000};
  // What the waits and intervals above are measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// The system's library folders, in search order.
std::vector<std::filesystem::path> system_library_folders();

// What an app's installs run with: the app's own record when it manages one, else these defaults.
struct InstallSettings {
  InstallTimings timings{};
  // Certificates the download client trusts beside the system's roots.
  std::string extra_ca_pem{};
  // Where the prerequisites' system libraries are looked for.
  std::vector<std::filesystem::path> library_folders = system_library_folders();
  // The files to fetch and the digest each must have.
  InstallSources sources = install_sources();
};
InstallSettings install_settings(const AppHandle& app);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Whom the progress records of a download are about, and the flag a cancel request sets.
struct DownloadProgressContext {
  std::string component;
  std::optional<std::string> model_id{};
  std::optional<std::string> model_name{};
  CancelFlag cancel{};
};

struct Sha256Integrity {
  std::string expected_hex;  // 64 hex digits, either case
};
struct MinBytesIntegrity {
  std::uint64_t min_bytes = 0;
};
using FileIntegrity = std::variant<Sha256Integrity, MinBytesIntegrity>;

struct FileDownloadRequest {
  std::string url;
  std::filesystem::path destination;
  std::string stage_label;
  FileIntegrity integrity;
  DownloadProgressContext progress;
  float percent_base = 0;
  float percent_span = 0;
  // With MinBytes integrity, never reuse a file already at the destination.
  bool force_download = false;
};

inline constexpr std::string_view kInstallCancelled = "install cancelled";


[[nodiscard]] Task<Status> install_model_files(const HttpClient& client, const AppHandle& app,
                                               const FileDownloadRequest& request);
[[nodiscard]] Task<Status> download_to_file(const AppHandle& app, FileDownloadRequest request);
[[nodiscard]] Task<Status> download_to_file_forced(const AppHandle& app, FileDownloadRequest request);

using HashProgress = std::function<void(std::uint64_t hashed, std::uint64_t total)>;
bool existing_file_matches(const std::filesystem::path& path, std::uint64_t size, const FileIntegrity& integrity,
                           const HashProgress& progress,
                           std::chrono::milliseconds progress_interval = InstallTimings{}.progress_interval,
                           const Clock& clock = real_clock());
// `progress` hears at most once per `progress_interval` on `clock`. A cancelled `stop` ends the reading
// between two reads with an error of code "cancelled".
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path, std::uint64_t total,
                                                  const HashProgress& progress,
                                                  std::chrono::milliseconds progress_interval = InstallTimings{}.progress_interval,
                                                  const Clock& clock = real_clock(),
                                                  const CancelToken& stop = CancelToken());
// Same length and equal ignoring ASCII letter case.
bool digest_matches(std::string_view expected, std::string_view actual);
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
// "512 KB" below 1 MiB, "38 MB" below 1 GiB, else "1.21 GB"; halves round to even.
std::string format_size(std::uint64_t bytes);

// A fresh folder "<prefix>-<pid>-<16 hex digits>" inside `parent`, owner-only, made with one mkdir.
[[nodiscard]] Result<std::filesystem::path> create_staging_dir(const std::filesystem::path& parent,
                                                               std::string_view prefix);
// 16 lower-case hex digits of a fresh random 64-bit value; fails without randomness.
[[nodiscard]] Result<std::string> random_suffix();

}  // namespace tavrin::models::install
