// Attachments that arrive through messaging channels: the two JSON records they travel in (the
// reference a channel adapter reports, and the saved state inside a stored chat message), and the
// preparation run that downloads one into the thread's attachment folder, prepares it under the
// preparation gate and a deadline, transcribes voice, and answers the prepared record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/attachment_audio.hpp"
#include "chat/attachment_preparation.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::chat {

enum class AttachmentKind : uint8_t { image, document, audio, voice, animation, unsupported };

struct RemoteAttachment {
  std::string provider_file_id{};
  std::string filename{};
  std::optional<std::string> mime_type{};
  std::optional<uint64_t> declared_size{};
  AttachmentKind kind = AttachmentKind::unsupported;
  // The adapter's download reference, its members kept in the order the adapter wrote them (a stored one
  // read back keeps the order it was stored in); readers take them by name.
  nlohmann::ordered_json source{};
};

struct Attachment {
  std::string filename;
  std::string kind;
  std::string status;
  std::optional<std::string> path;
  std::vector<std::string> image_paths;
  std::optional<std::string> extracted_text;
  std::optional<std::string> error;
};

std::string_view attachment_kind_name(AttachmentKind kind);

// The stored form: the six keys in this order, absent values null.
nlohmann::ordered_json remote_attachment_json(const RemoteAttachment& attachment);

// From JSON text: an object, or for RemoteAttachment also an array of its six values. Failures name
// the duplicate, missing or mistyped field as the record readers do.
[[nodiscard]] Result<RemoteAttachment> parse_remote_attachment(std::string_view text);
[[nodiscard]] Result<RemoteAttachment> read_remote_attachment_value(nlohmann::ordered_json value);
[[nodiscard]] Result<Attachment> parse_channel_attachment(std::string_view text);

// --- The preparation run ----------------------------------------------------------------------------

// The transport's answer on whether the sender may still send: go on, stop quietly, or fail with a text.
struct SenderCheck {
  enum class Answer { allowed, stop, fail } answer = Answer::allowed;
  std::string message;
};

struct AttachmentPreparationJob;

// What the run asks of the conversation's transport (its fake in tests). The channels' own
// ChannelTransport (channels/conversations/transport.hpp) lives above this library and is reached
// through this narrower view.
class AttachmentFetchTransport {
 public:
  virtual ~AttachmentFetchTransport() = default;
  virtual Task<SenderCheck> sender_allowed(const nlohmann::json& source) = 0;
  // Downloads into `staging`, giving up once more than `limit` bytes have arrived. Nothing on success,
  // or an outcome code of the run with its message.
  virtual Task<std::optional<std::pair<int, std::string>>> fetch_attachment(const nlohmann::json& source,
                                                                            const AttachmentPreparationJob& job,
                                                                            const std::filesystem::path& staging,
                                                                            uint64_t limit, CancelToken cancel) = 0;
};

struct AttachmentPreparationJob {
  std::string turn_id;
  std::string attachment_id;
  std::string thread_id;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<uint64_t> declared_size;
  AttachmentKind kind = AttachmentKind::unsupported;
  nlohmann::json source;
  uint64_t retry_budget = 0;
  std::shared_ptr<AttachmentFetchTransport> transport;
  CancelToken connection_cancel;
  CancelToken service_cancel;
  CancelToken run_cancel;
  std::shared_ptr<std::vector<std::filesystem::path>> created_files = std::make_shared<std::vector<std::filesystem::path>>();
};

enum class TranscriptionFailure { too_long, unavailable, failed };
using PreparedTranscript = std::expected<std::optional<std::string>, TranscriptionFailure>;
// A prepared voice note through the on-device speech recognition, its failure reduced to the three
// kinds the run tells apart.
[[nodiscard]] Task<PreparedTranscript> transcribe_channel_voice(Bytes wav, AttachmentSpeech speech);

// What the run needs of the channel store and the on-device speech recognition, registered by their
// owners at start-up (fakes in tests).
struct ChannelAttachmentServices {
  // The turn's status; none when it does not exist; an error when the database fails.
  std::function<Task<Result<std::optional<std::string>>>(std::string turn_id)> turn_status;
  std::function<Task<PreparedTranscript>(Bytes wav)> transcribe_prepared_audio;
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  // The deadline is measured on it.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Whose worker modes parse the files; empty: this executable.
  std::filesystem::path worker_program;
};

struct ChannelPreparationOutcome {
  int code = 3;  // 0 stop, 1 wait and try again, 2 later (counted), 3 failed, 4 too large, 5 stopped
  std::string message;
  friend bool operator==(const ChannelPreparationOutcome&, const ChannelPreparationOutcome&) = default;
};

using ChannelPreparation = std::expected<nlohmann::json, ChannelPreparationOutcome>;

Task<ChannelPreparation> download_and_prepare_attachment(AttachmentPreparationJob job, ChannelAttachmentServices services);

// Helpers of the run, shared with the channel turn execution.
[[nodiscard]] Result<std::filesystem::path> attachment_file_path(std::string_view thread_id, std::string_view name);
// Moves a stored file to a path that must not exist yet.
[[nodiscard]] Status commit_staged_attachment(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancelToken& cancel);
[[nodiscard]] Result<std::string> sha256_file_capped(int fd, uint64_t max_bytes);

// Every file a prepared record's "fileHashes" lists, checked under `folder` against its digest.
[[nodiscard]] Status verify_attachment_file_hashes(const std::filesystem::path& folder, const nlohmann::json& file_hashes);
// (part index, message) for each ready channel attachment of a stored message whose files fail the check.
std::vector<std::pair<size_t, std::string>> check_ready_channel_attachments(std::string_view thread_id,
                                                                            const nlohmann::json& message);

}  // namespace tavrin::chat
