// Window screenshots in the session's captures folder, their content-derived ids and fingerprints, and
// the conversion between screenshot pixels and screen pixels.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/stb_image_resize_impl.hpp"
#include "core/stb_image_write_impl.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "cua/broker.hpp"
#include "cua/computer/live.hpp"

namespace tavrin::cua::computer {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMaxScreenshotWidth = 1920;
constexpr std::size_t kMaxCapturesPerSession = 1000;

std::vector<std::uint8_t> resized(const platform::DesktopPicture& picture, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  stbir_resize_uint8_generic(picture.rgba.data(), int(picture.width), int(picture.height), int(picture.width) * 4,
                             out.data(), int(width), int(height), int(width) * 4, 4, 3, STBIR_FLAG_ALPHA_USES_COLORSPACE,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

// The shortest decimal form that reads back to the same number, never with an exponent (the agent
// reads 1e21 as written out); a whole number has no decimal point.
std::string shortest(double value) {
  if (value == 0) return "0";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

Status write_owner_only(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error(std::strerror(errno) + std::string(" (os error ") + std::to_string(errno) + ")"));
  // An older file of the same name keeps its mode on truncation; screenshots are the user's alone.
  (void)::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(Error(std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")"));
    }
    written += std::size_t(n);
  }
  if (::close(fd) != 0) return fail(Error(std::strerror(errno)));
  return {};
}

void keep_newest(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    const fs::file_time_type written = it->last_write_time(time_ec);
    entries.emplace_back(time_ec ? fs::file_time_type::min() : written, it->path());
  }
  if (ec || entries.size() <= kMaxCapturesPerSession) return;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Only files go: a folder someone put here is left alone, even an empty one.
  for (std::size_t i = kMaxCapturesPerSession; i < entries.size(); ++i) (void)::unlink(entries[i].second.c_str());
}

}  // namespace

ScreenshotFingerprint screenshot_fingerprint(const platform::DesktopPicture& picture) {
  ScreenshotFingerprint out;
  if (picture.width == 0 || picture.height == 0) return out;
  const std::vector<std::uint8_t> small = resized(picture, 9, 8);
  std::uint8_t luma[8][9];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 9; ++x) {
      const std::uint8_t* p = &small[(std::size_t(y) * 9 + x) * 4];
      luma[y][x] = std::uint8_t(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
    }
  }
  unsigned sum = 0;
  for (int y = 0; y < 8; ++y) {
    std::uint64_t bits = 0;
    for (int x = 0; x < 8; ++x) {
      bits = (bits << 1) | (luma[y][x] > luma[y][x + 1] ? 1u : 0u);
      sum += luma[y][x];
    }
    out.hash = (out.hash << 8) | bits;
  }
  out.mean = std::uint8_t(sum / 64);
  return out;
}

std::optional<EncodedJpeg> encode_screenshot_jpeg(const platform::DesktopPicture& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.rgba.size() < std::size_t(picture.width) * picture.height * 4) {
    return std::nullopt;
  }
  std::uint32_t width = picture.width;
  std::uint32_t height = picture.height;
  std::vector<std::uint8_t> scaled;
  const std::uint8_t* rgba = picture.rgba.data();
  if (width > kMaxScreenshotWidth) {
    height = std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(height) * kMaxScreenshotWidth / width)));
    width = kMaxScreenshotWidth;
    scaled = resized(picture, width, height);
    rgba = scaled.data();
  }
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i) {
    rgb[i * 3 + 0] = rgba[i * 4 + 0];
    rgb[i * 3 + 1] = rgba[i * 4 + 1];
    rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
  EncodedJpeg out;
  out.width = width;
  out.height = height;
  out.bytes.reserve(std::size_t(width) * height / 8);
  const auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
  };
  if (!stbi_write_jpg_to_func(sink, &out.bytes, int(width), int(height), 3, rgb.data(), 80)) return std::nullopt;
  return out;
}

std::string capture_session_folder(std::string_view session_key) {
  return sha256_hex(byte_view(session_key)).substr(0, 32);
}

Result<std::string> current_captures_folder(const SessionScope& session) {
  auto folder = captures_session_dir(session.key);
  if (!folder) {
    if (folder.error().message() == "Tavrin home is unavailable") return fail(io_failure("Tavrin home is unavailable"));
    return fail(io_failure(folder.error().what()));
  }
  return folder->string();
}

Result<std::pair<ComputerScreenshot, ScreenshotFingerprint>> capture_window_screenshot(DesktopContext& context,
                                                                                       std::uint32_t window) {
  auto picture = context.desktop->capture_window(window);
  if (!picture) return fail(ax_failure("window screenshot failed: " + picture.error().what()));
  const ScreenshotFingerprint fingerprint = screenshot_fingerprint(*picture);
  const std::optional<EncodedJpeg> jpeg = encode_screenshot_jpeg(*picture);
  if (!jpeg) return fail(ax_failure("window screenshot encoding failed"));
  const std::string id = sha256_hex(byte_view(jpeg->bytes)).substr(0, 16);
  auto folder = current_captures_folder(context.session);
  if (!folder) return fail(folder.error());
  const fs::path file = fs::path(*folder) / (std::to_string(window) + "-" + id + ".jpg");
  if (auto written = write_owner_only(file, jpeg->bytes); !written) {
    return fail(io_failure(written.error().what()));
  }
  keep_newest(*folder);
  ComputerScreenshot screenshot{id, lossy_utf8(file.string()), "image/jpeg", jpeg->width, jpeg->height};
  return std::pair{std::move(screenshot), fingerprint};
}

Result<ScreenshotFingerprint> current_window_fingerprint(DesktopContext& context, std::uint32_t window) {
  auto picture = context.desktop->capture_window(window);
  if (!picture) return fail(ax_failure("window screenshot freshness check failed: " + picture.error().what()));
  return screenshot_fingerprint(*picture);
}

std::optional<std::uint64_t> window_picture_hash(DesktopContext& context, std::uint32_t window) {
  auto picture = context.desktop->capture_window(window);
  if (!picture) return std::nullopt;
  const std::string_view pixels(reinterpret_cast<const char*>(picture->rgba.data()), picture->rgba.size());
  return std::hash<std::string_view>{}(pixels) ^ ((std::uint64_t(picture->width) << 32) | picture->height);
}

Task<void> await_window_settled(DesktopContext& context, std::uint32_t window, std::optional<std::uint64_t> before,
                                std::chrono::milliseconds limit) {
  if (!before) co_return;
  const auto deadline = context.clock->monotonic_now() + limit;
  std::uint64_t last = *before;
  bool changed = false;
  while (context.clock->monotonic_now() < deadline) {
    co_await sleep_for(context.timings.settle_poll);
    const std::optional<std::uint64_t> now = window_picture_hash(context, window);
    if (!now) co_return;
    if (changed && *now == last) co_return;
    changed = changed || *now != *before;
    last = *now;
  }
}

Task<Result<ComputerWindow>> ensure_screenshot_fresh(DesktopContext& context, WindowObservation observation) {
  auto focusing = focus_window(context, observation.window);
  Result<ComputerWindow> current = co_await std::move(focusing);
  if (!current) co_return current;
  const ComputerWindow& seen = observation.window;
  if (current->x != seen.x || current->y != seen.y || current->width != seen.width || current->height != seen.height) {
    co_return fail(ax_failure("the target window moved or resized; call computer.observe again before acting"));
  }
  if (observation.fingerprint) {
    auto now = current_window_fingerprint(context, seen.id);
    if (!now) co_return fail(now.error());
    const int distance = std::popcount(now->hash ^ observation.fingerprint->hash);
    const int mean_gap = std::abs(int(now->mean) - int(observation.fingerprint->mean));
    if (distance > 10 || mean_gap > 20) co_return fail(ax_failure("screenshot stale, re-observe before acting"));
  }
  co_return current;
}

Result<ComputerScreenshot> require_current_screenshot(const WindowObservation& observation,
                                                      const std::optional<std::string>& screenshot_id) {
  if (!observation.screenshot) {
    return fail(ax_failure("the latest observation did not include a screenshot; observe again"));
  }
  if (!screenshot_id) return fail(ax_failure("screenshot_id is required for coordinate actions"));
  if (*screenshot_id != observation.screenshot->id) {
    return fail(ax_failure("stale screenshot " + debug_text(*screenshot_id) + "; observe window " +
                           std::to_string(observation.window.id) + " again"));
  }
  return *observation.screenshot;
}

Result<std::pair<double, double>> map_screenshot_point(const WindowObservation& observation,
                                                       const std::optional<std::string>& screenshot_id, double x,
                                                       double y) {
  auto shot = require_current_screenshot(observation, screenshot_id);
  if (!shot) return fail(shot.error());
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= shot->width || y >= shot->height) {
    return fail(ax_failure("point (" + shortest(x) + ", " + shortest(y) + ") is outside screenshot " +
                           std::to_string(shot->width) + "x" + std::to_string(shot->height)));
  }
  const ComputerWindow& w = observation.window;
  return std::pair{double(w.x) + x * double(w.width) / double(shot->width),
                   double(w.y) + y * double(w.height) / double(shot->height)};
}

std::optional<ComputerCursor> cursor_record(const WindowObservation& observation, std::string kind, double x, double y,
                                            std::optional<std::pair<double, double>> end,
                                            std::optional<std::string> button) {
  if (!observation.screenshot) return std::nullopt;
  const ComputerWindow& w = observation.window;
  const ComputerScreenshot& shot = *observation.screenshot;
  const auto to_shot = [&](double sx, double sy) {
    return std::pair{(sx - double(w.x)) * double(shot.width) / double(w.width),
                     (sy - double(w.y)) * double(shot.height) / double(w.height)};
  };
  const auto [px, py] = to_shot(x, y);
  if (px < 0 || py < 0 || px >= shot.width || py >= shot.height) return std::nullopt;
  ComputerCursor cursor;
  cursor.screenshot_id = shot.id;
  cursor.kind = std::move(kind);
  cursor.x = px;
  cursor.y = py;
  if (end) {
    const auto [ex, ey] = to_shot(end->first, end->second);
    cursor.end_x = ex;
    cursor.end_y = ey;
  }
  cursor.button = std::move(button);
  return cursor;
}

}  // namespace tavrin::cua::computer
