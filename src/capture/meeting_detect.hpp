// Meeting detection: whether a call is going on now, in which application, and which running call it is.
// One snapshot of local signals (who records from a microphone, who holds a camera, the processes of
// those applications, the app and title in front) is classified into an optional detection; the latch
// keeps answering the last detection for a while after it was last seen, so that a muted microphone
// does not end a meeting.
//
//   MeetingLatch latch(std::chrono::seconds(45));
//   std::optional<MeetingDetection> now = latch.update(clock(), classify_meeting(collect(sources)));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace tavrin::capture {

inline constexpr std::string_view kMeetingDetectorCell = "timeline-meeting-detector";

struct ProcessIdentity {
  std::uint64_t started = 0;  // the process's start time (clock ticks since boot)
  std::uint32_t pid = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
// What tells one running meeting from the next: its application's earliest process, or its address.
using MeetingIdentity = std::variant<ProcessIdentity, std::string>;

struct MeetingDetection {
  std::string app{};
  std::optional<std::string> title{};  // browser detections only
  std::optional<MeetingIdentity> identity{};
  bool via_browser = false;
  friend bool operator==(const MeetingDetection&, const MeetingDetection&) = default;
};

struct MeetingEvidence {
  std::vector<std::string> mic_apps{};   // lower-case executable names, in the order the sound server lists them
  std::vector<std::string> camera_apps{};  // likewise, for processes holding a video device open
  std::optional<std::string> foreground_app{};
  std::optional<std::string> window_title{};
  std::optional<std::string> meeting_url{};  // host and path, lower-case, no scheme
  std::map<std::string, ProcessIdentity> app_processes{};
};

bool is_browser_process(std::string_view name);
// The service whose host `host` is or lies under.
std::optional<std::string> meeting_service_for_host(std::string_view host);
// Whether `app` holds a meeting word (zoom, webex, facetime, skype, loom) as a whole word.
bool names_meeting_app(std::string_view app);
std::optional<std::string> meeting_app_label(std::string_view app, const std::optional<std::string>& title);
// An address as a browser's address field shows it, reduced to "host/path" when the host is a meeting
// service's and a path follows it; none otherwise.
std::optional<std::string> meeting_url_from_address(std::string_view address);
std::optional<MeetingDetection> classify_meeting(const MeetingEvidence& evidence);

// Answers the last detection until `hold` has passed since it was last seen.
class MeetingLatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MeetingLatch(Clock::duration hold) : hold_(hold) {}
  std::optional<MeetingDetection> update(Clock::time_point now, std::optional<MeetingDetection> detection);

 private:
  const Clock::duration hold_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<MeetingDetection> held_;
  std::optional<Clock::time_point> last_seen_;
};

// Where one evidence snapshot comes from; each source is asked on a blocking worker thread.
struct MeetingEvidenceSources {
  // Binaries recording from a microphone now (sound-server clients other than this process).
  std::function<std::vector<std::string>()> microphone_users{};
  // Binaries holding a camera open now.
  std::function<std::vector<std::string>()> camera_users{};
  // The earliest running process of each named (lower-case) application.
  std::function<std::map<std::string, ProcessIdentity>(const std::vector<std::string>& names)> processes{};
  std::function<std::optional<std::string>()> foreground_app{};
  std::function<std::optional<std::string>()> window_title{};
  // The address field of the window in front, when a browser uses a device.
  std::function<std::optional<std::string>()> browser_address{};
};

// Lower-case, without a trailing ".exe": the form the evidence lists names in.
std::string evidence_app_name(std::string_view binary);
MeetingEvidence collect_meeting_evidence(const MeetingEvidenceSources& sources);

// This machine: the executables of processes holding /dev/video* open (this process left out), and the
// earliest process per executable from /proc. `proc` is the process folder (/proc).
std::vector<std::string> camera_users_in(const std::string& proc, std::uint32_t own_pid);
std::map<std::string, ProcessIdentity> earliest_processes_in(const std::string& proc,
                                                            const std::vector<std::string>& names);

// One detector step: a heartbeat on the detector's cell, the evidence gathered off the runtime, classified
// and passed through the latch.
[[nodiscard]] Task<std::optional<MeetingDetection>> detect_meeting(
    const MeetingEvidenceSources& sources, MeetingLatch& latch, std::shared_ptr<const tavrin::Clock> clock);

}  // namespace tavrin::capture
