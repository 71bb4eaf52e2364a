// The files of prepared channel attachments, one folder per chat thread ("attachments" in the thread's
// chat folder), named in the rows' prepared documents relative to that folder: turning a stored name into
// a checked absolute path inside it, checking stored files against their digests, deleting the files of
// cleared attachments and sweeping the files no prepared document names. And the background work that
// fills the folder: one attachment's preparation from claim to recorded outcome, and the discovery of a
// turn's announced attachment list.
//
//   auto path = resolve_saved_attachment_path(thread_id, data["path"]);   // a JSON text, or why not
//   co_await prepare_channel_attachment(services, attachment_id);          // effects in the store
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/conversations/registration.hpp"
#include "channels/store/attachments.hpp"
#include "chat/channel_attachments.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::channels {

// ---- Storage ----------------------------------------------------------------------------------------

// The stored name checked and joined under the thread's attachment folder.
[[nodiscard]] Result<std::filesystem::path> attachment_storage_path(std::string_view thread_id, std::string_view name);
// A stored name (a JSON text) as the absolute path of the file it names, once opened and found inside the
// thread's folder.
[[nodiscard]] Result<nlohmann::json> resolve_saved_attachment_path(std::string_view thread_id,
                                                                   const nlohmann::json& value);
// The open file's final path, checked to be absolute and made of UTF-8 names without control characters.
[[nodiscard]] Result<std::string> system_opener_path(int fd);
// Rewrites the message's attachment parts: ready ones get absolute paths (or become failed with why),
// others lose their paths.
void localize_attachment_paths(std::string_view thread_id, nlohmann::json& message);
// Every entry of `file_hashes` (1 to 6) checked under `folder` against its digest.
[[nodiscard]] Status verify_saved_attachment_files(const std::filesystem::path& folder, const nlohmann::json& file_hashes);

// Deletes each entry's files, then forgets the cleared row's prepared data; entries done stay done when
// a later one fails.
[[nodiscard]] Task<Status> remove_cleared_attachment_files(database::app::AppDatabase db,
                                                           std::vector<ClearedAttachment> entries);
// Deletes every file (not folder) of every conversation's attachment folder that the preparation of
// one of the conversations keeping their files there wrote and that none of their prepared documents
// names; files of other origins in the folder (a desktop chat's, an adopted thread's older ones) stay.
[[nodiscard]] Task<Status> cleanup_attachment_storage(database::app::AppDatabase db);
// The same for the service's database: its start-up sweep.
[[nodiscard]] Task<Status> cleanup_service_attachment_storage(SharedConversationService service);

// ---- Preparation ------------------------------------------------------------------------------------

// The waits of the background media work; tests shorten them.
struct MediaTimings {
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  std::chrono::milliseconds gap = std::chrono::seconds(2);  // longer between ticks: not charged
  std::chrono::milliseconds retry_wait = std::chrono::seconds(10);
  std::chrono::milliseconds late_wait = std::chrono::seconds(11);
  std::chrono::milliseconds record_retry = std::chrono::seconds(1);
  // Until an attachment put back in the queue is due again; the service's own step.
  std::chrono::milliseconds retry_step = kAttachmentRetryStep;
  // The retry wait itself; none: a timer. Tests move their clock here instead of waiting.
  std::function<Task<void>(std::chrono::steady_clock::duration)> sleep{};
};

// What the media work reaches of the conversation service; its owner fills it, tests give fakes.
struct ChannelMediaServices {
  database::app::AppDatabase db;
  std::string launch_id{};
  CancelToken service_stop{};
  CancelToken media_stop{};
  // The live registration serving a conversation; null while its adapter is away.
  std::function<Task<std::shared_ptr<AdapterRegistration>>(std::string conversation_id)> registration{};
  // The media-task registry: registering a key replaces what was there.
  std::function<void(const std::string& key, CancelToken stop)> register_media_task{};
  std::function<void(const std::string& key)> remove_media_task{};
  std::function<Task<void>(std::string conversation_id)> emit_changed{};
  std::function<void()> wake_workers{};
  // The preparation run's own needs (turn status, transcription).
  chat::ChannelAttachmentServices preparation{};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  MediaTimings timings = {};
};

// Claims the pending attachment for this launch, prepares it, records the outcome and announces it.
[[nodiscard]] Task<void> prepare_channel_attachment(ChannelMediaServices services, std::string attachment_id);
// One discovery step of a turn whose message only announced its attachments.
[[nodiscard]] Task<void> discover_turn_attachments(ChannelMediaServices services, std::string conversation_id,
                                                   std::string turn_id);

struct RetryWait {
  bool on_time = false;
  std::int64_t elapsed_ms = 0;
};
// The retry wait unless either signal fires first ({false, 0} then), measured on `clock`'s monotonic reading.
[[nodiscard]] Task<RetryWait> wait_before_retry(CancelToken first, CancelToken second, MediaTimings timings,
                                                std::shared_ptr<const tavrin::Clock> clock);

// The conversation service's own: its database, launch id, tokens, media-task registry, events and the
// live registrations.
ChannelMediaServices channel_media_services(SharedConversationService service,
                                            chat::ChannelAttachmentServices preparation);

}  // namespace tavrin::channels
