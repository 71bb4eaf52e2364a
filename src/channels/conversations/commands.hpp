// The Messaging view's commands over channel conversations: the list, one conversation page by page with
// its live state, a prompt typed on the desktop (queued as a turn and mirrored into the chat), cancelling
// a turn, retrying or resolving a delivery, the read marker and the saved attachments' storage. Each runs
// in its command's task against the running conversation service, changes the store in one transaction
// and announces what it changed with `emit_conversation_changed`; work it creates or re-opens wakes the
// worker loop.
//
//   auto list = co_await channel_list_conversations(service);   // JSON array of summaries
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/store/attachments.hpp"
#include "channels/store/turns.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

class ConversationService;
struct AdapterRegistration;
using SharedConversationService = std::shared_ptr<ConversationService>;

// ---- Helpers ----------------------------------------------------------------------------------------

inline constexpr std::size_t kDesktopMessageByteLimit = 8'192;

struct AttachmentStorageReport {
  std::int64_t used_bytes = 0;
  std::int64_t limit_bytes = kAttachmentStorageLimit;
  std::optional<std::int64_t> conversation_bytes;  // none when no conversation was asked for
  bool cleanup_required = false;
  std::optional<std::string> incomplete;  // files that could not be removed; left out of the JSON when none
  friend bool operator==(const AttachmentStorageReport&, const AttachmentStorageReport&) = default;
};
nlohmann::ordered_json attachment_storage_report_json(const AttachmentStorageReport& report);

// Blank ("Enter a message first.") or over 8 KB of UTF-8 refuses; the text itself is kept as typed.
[[nodiscard]] Status validate_desktop_message(std::string_view text);

// The chunks of `text` for the registration's chat, each with the transport's wire id when it gives one.
[[nodiscard]] Result<std::vector<DeliveryIntent>> desktop_delivery_intents(const AdapterRegistration& registration,
                                                                           std::string_view text, bool prefix);

// A desktop submission carries no sender, source time or metadata; the command fills in the rest.
ChannelTurnSubmission empty_channel_turn_submission();

// The turn's attachments as the interface shows them: paths only for ready attachments of a turn that
// was not cancelled and whose files resolve; one that does not resolve is shown failed with the reason.
// The rows are not changed.
void resolve_turn_attachment_paths(std::string_view thread_id, database::app::ChannelTurnRecord& turn);

// The delivery with a live, authorized channel behind it. Errors: the read's text, "Reconnect this
// channel first.", the transport's refusal, "The channel connection changed. Reconnect before retrying."
[[nodiscard]] Task<Result<ChannelDeliveryRecord>> prepare_delivery_action(SharedConversationService service,
                                                                          std::string delivery_id);
// Runs the storage cleanup again only when an earlier one failed; success clears the problem and wakes
// the worker loop.
[[nodiscard]] Task<Status> retry_pending_storage_cleanup(SharedConversationService service);
[[nodiscard]] Task<Result<AttachmentStorageReport>> attachment_storage_report(
    std::optional<std::string> incomplete, SharedConversationService service,
    std::optional<std::string> conversation_id);

// ---- Commands ---------------------------------------------------------------------------------------

struct DesktopSubmission {
  std::string conversation_id;
  std::string request_id;  // a UUID; the turn's submission key as given
  std::string text;
  bool acknowledge_mirroring = false;
};

// The checks a submission passes before anything else, the conversation service included: the text,
// then the request id ("The submission ID is invalid").
[[nodiscard]] Status check_desktop_submission(const DesktopSubmission& submission);

struct ConversationPageRequest {
  std::string conversation_id;
  std::optional<std::int64_t> before_seq;
  std::optional<std::uint64_t> limit;  // none: 50; held to 1..100
};

// Most recently active first; `[]` when there is none.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> channel_list_conversations(
    SharedConversationService service);
// The conversation view: the page with its turns and deliveries (and, newest page only, the live ones),
// `connected`, `connectionError` and the reply draft.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> channel_load_conversation(
    SharedConversationService service, ConversationPageRequest request);
// {"turn": …, "duplicate": …}.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> submit_channel_message(SharedConversationService service,
                                                                         DesktopSubmission submission);
[[nodiscard]] Task<Status> cancel_channel_turn(SharedConversationService service, std::string turn_id);
// The delivery as stored afterwards.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> retry_channel_delivery(SharedConversationService service,
                                                                         std::string delivery_id);
// `resolution`: exactly "resend", "confirmed" or "skip". The delivery as stored afterwards.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> resolve_channel_delivery(
    SharedConversationService service, std::string delivery_id, std::string resolution);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> clear_channel_attachments(
    SharedConversationService service, std::string conversation_id);
[[nodiscard]] Task<Status> retry_channel_attachment_cleanup(SharedConversationService service);
[[nodiscard]] Task<Status> channel_mark_read(SharedConversationService service,
                                             std::string conversation_id, std::int64_t revision);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> channel_attachment_storage(
    SharedConversationService service, std::string conversation_id);

}  // namespace tavrin::channels
