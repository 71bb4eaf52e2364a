#include "app/capture_pause.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "app/fs_util.hpp"
#include "app/tray.hpp"
#include "capture/timeline_capture.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "platform/account_context.hpp"

namespace tavrin::app {
namespace {

std::optional<std::int64_t> parse_time(const nlohmann::json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    ok = false;
    return std::nullopt;
  }
  auto parsed = parse_rfc3339_ns(value.get<std::string>());
  if (!parsed) {
    ok = false;
    return std::nullopt;
  }
  return *parsed;
}

nlohmann::ordered_json time_json(const std::optional<std::int64_t>& time) {
  return time ? nlohmann::ordered_json(format_pause_time(*time)) : nlohmann::ordered_json(nullptr);
}

void persist(const CapturePauseState& state) {
  auto path = capture_pause_state_path();
  if (!path) return;
  // The profile's data folder is private, and a link in its place is not followed.
  if (Status made = ensure_private_dir(path->parent_path()); !made) {
    stderr_line("[recall] failed to create Timeline pause state dir: " + made.error().what());
    return;
  }
  if (auto written = replace_file_via_temp(*path, serialize_capture_pause(state)); !written) {
    const std::string what = written.error().what();
    stderr_line((what.starts_with("create ") ? "[recall] failed to create Timeline pause temp file: "
                                             : "[recall] failed to persist Timeline pause state: ") +
                what);
  }
}

// Copies the pause into the audio status and answers the status.
capture::AudioCaptureStatus mirror_pause_into(capture::CaptureState& capture, const CapturePauseCell& cell) {
  // The audio status lock first, the pause mutex inside it: the one order both are taken in.
  return capture.audio_status.update([&cell](capture::AudioCaptureStatus& audio) {
    const CapturePauseState pause = cell.state();
    audio.paused = pause.paused;
    audio.paused_since = pause.paused_since ? std::optional(format_pause_time(*pause.paused_since, false))
                                            : std::nullopt;
    audio.pause_until = pause.pause_until ? std::optional(format_pause_time(*pause.pause_until, false))
                                          : std::nullopt;
  });
}

}  // namespace

std::string format_pause_time(std::int64_t epoch_ns, bool z_suffix) {
  const int digits = shortest_fraction_digits(epoch_ns);
  return format_rfc3339_ns(epoch_ns, digits, z_suffix ? UtcSuffix::z : UtcSuffix::offset);
}

std::optional<std::int64_t> parse_pause_end(std::string_view text) {
  constexpr std::int64_t kSecondNs = 1'000'000'000;
  if (auto exact = parse_rfc3339_ns(text)) return *exact;
  std::string read(text);
  // The time reader refuses second 60, which RFC 3339 allows for a leap second.
  const bool leap = read.size() > 19 && read.compare(17, 2, "60") == 0;
  if (leap) read.replace(17, 2, "59");
  if (auto before_leap = parse_rfc3339_ns(read); before_leap && leap) {
    std::int64_t after = 0;
    if (!__builtin_add_overflow(*before_leap, kSecondNs, &after)) return after;
  }
  auto ms = parse_rfc3339_ms(read);
  if (!ms) return std::nullopt;
  if (*ms < 0) return 0;
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  return kLatest - kLatest % kSecondNs;
}

std::string serialize_capture_pause(const CapturePauseState& state) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["paused"] = state.paused;
  doc["paused_since"] = time_json(state.paused_since);
  doc["pause_until"] = time_json(state.pause_until);
  return doc.dump(2);
}

CapturePauseState CapturePauseCell::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::filesystem::path> capture_pause_state_path() {
  auto profile = platform::current_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "data" / "timeline-pause.json";
}

CapturePauseState CapturePauseCell::load() {
  auto path = capture_pause_state_path();
  if (!path) return state();
  auto text = read_state_file(*path, 64 * 1024);
  if (!text) return state();
  auto doc = parse_json(*text).value_or(nlohmann::json());
  if (!doc.is_object() || !doc.contains("paused") || !doc["paused"].is_boolean()) return state();
  bool ok = true;
  auto since = parse_time(doc.value("paused_since", nlohmann::json()), ok);
  auto until = parse_time(doc.value("pause_until", nlohmann::json()), ok);
  if (!ok) return state();
  const bool paused = doc["paused"].get<bool>();
  std::lock_guard lock(mutex_);
  state_.paused = paused;
  if (paused) {
    state_.paused_since = since ? *since : now_epoch_ns(*clock_);
    state_.pause_until = until;
  } else {
    state_.paused_since.reset();
    state_.pause_until.reset();
  }
  return state_;
}

CapturePauseState CapturePauseCell::set(bool paused, std::optional<std::int64_t> pause_until, bool persist_it) {
  CapturePauseState copy;
  {
    std::lock_guard lock(mutex_);
    if (paused) {
      if (!state_.paused || !state_.paused_since) state_.paused_since = now_epoch_ns(*clock_);
      state_.paused = true;
      state_.pause_until = pause_until;
    } else {
      state_ = CapturePauseState{};
    }
    copy = state_;
  }
  if (persist_it) persist(copy);
  return copy;
}

void CapturePauseCell::restore(const CapturePauseState& previous) {
  std::lock_guard lock(mutex_);
  state_ = previous;
}

std::shared_ptr<CapturePauseCell> capture_pause_of(const platform::framework::AppHandle& app) {
  return app.state<CapturePauseCell>();
}

CapturePauseState capture_pause_state(const platform::framework::AppHandle& app) {
  return capture_pause_of(app)->state();
}

CapturePauseState load_capture_pause_state(const platform::framework::AppHandle& app) {
  const std::shared_ptr<CapturePauseCell> cell = capture_pause_of(app);
  CapturePauseState loaded = cell->load();
  // What the interface shows of the pause comes from the audio status: a restored pause that stayed out of
  // it would read as not paused after every restart.
  if (auto capture = app.try_state<capture::CaptureState>()) {
    capture::publish_audio_status(app, mirror_pause_into(*capture, *cell));
  }
  return loaded;
}

CapturePauseState set_capture_pause(const platform::framework::AppHandle& app, bool paused,
                                    std::optional<std::int64_t> pause_until, bool persist) {
  return capture_pause_of(app)->set(paused, pause_until, persist);
}

void restore_capture_pause(const platform::framework::AppHandle& app, const CapturePauseState& previous) {
  capture_pause_of(app)->restore(previous);
}

capture::AudioCaptureStatus apply_capture_pause(const platform::framework::AppHandle& app, bool paused,
                                                std::optional<std::int64_t> pause_until) {
  const std::shared_ptr<CapturePauseCell> cell = capture_pause_of(app);
  cell->set(paused, pause_until, true);
  auto status = mirror_pause_into(*app.state<capture::CaptureState>(), *cell);
  capture::publish_audio_status(app, status);
  return status;
}

Task<void> watch_pause_expiry(platform::framework::AppHandle app, std::int64_t end) {
  constexpr std::int64_t kMaxNap = 60'000'000'000;  // ns
  while (true) {
    if (!capture_pause_state(app).paused) co_return;
    const std::int64_t left = std::max<std::int64_t>(end - now_epoch_ns(capture_pause_of(app)->clock()), 0);
    if (left == 0) break;
    co_await sleep_for(std::chrono::nanoseconds(std::min(left, kMaxNap)));
  }
  resume_capture(app, true);
}

}  // namespace tavrin::app
