#include "chat/channel_attachments.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "chat/attachment_policy.hpp"
#include "chat/attachments.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;
namespace {

using ordered = nlohmann::ordered_json;

constexpr std::string_view kKinds[] = {"image", "document", "audio", "voice", "animation", "unsupported"};

Result<AttachmentKind> kind_of(const ordered& value) {
  if (!value.is_string()) return fail(json_invalid_type(value, "enum AttachmentKind"));
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (value.get_ref<const std::string&>() == kKinds[i]) return static_cast<AttachmentKind>(i);
  }
  return fail(fmt::format("unknown variant `{}`, expected one of `image`, `document`, `audio`, `voice`, `animation`, `unsupported`",
                          value.get_ref<const std::string&>()));
}

std::optional<std::string> optional_text(const ordered& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

ChannelPreparation outcome(int code, std::string message = {}) {
  return std::unexpected(ChannelPreparationOutcome{code, std::move(message)});
}

bool ascii_alnum(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string_view attachment_kind_name(AttachmentKind kind) { return kKinds[static_cast<size_t>(kind)]; }

ordered remote_attachment_json(const RemoteAttachment& attachment) {
  ordered out = ordered::object();
  out["providerFileId"] = attachment.provider_file_id;
  out["filename"] = attachment.filename;
  out["mimeType"] = attachment.mime_type ? ordered(*attachment.mime_type) : ordered(nullptr);
  out["declaredSize"] = attachment.declared_size ? ordered(*attachment.declared_size) : ordered(nullptr);
  out["kind"] = attachment_kind_name(attachment.kind);
  out["source"] = attachment.source;
  return out;
}

Result<RemoteAttachment> parse_remote_attachment(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(ordered value, parse_ordered_json_strict(text));
  return read_remote_attachment_value(value);
}

namespace {

// Checked where the document holds the member, so the first wrong member gives the error.
Status check_declared_size(const ordered& size) {
  if (size.is_null() || size.is_number_unsigned() || (size.is_number_integer() && size.get<int64_t>() >= 0)) return {};
  return fail(json_invalid_type(size, "u64"));
}

Status check_kind(const ordered& kind) {
  TAVRIN_RETURN_IF_ERROR(kind_of(kind));
  return {};
}

}  // namespace

Result<RemoteAttachment> read_remote_attachment_value(nlohmann::ordered_json value) {
  if (value.is_array()) {
    if (value.size() != 6) return fail(fmt::format("invalid length {}, expected struct RemoteAttachment with 6 elements", value.size()));
    ordered object = ordered::object();
    const char* keys[] = {"providerFileId", "filename", "mimeType", "declaredSize", "kind", "source"};
    for (size_t i = 0; i < 6; ++i) object[keys[i]] = value[i];
    value = std::move(object);
  }
  constexpr JsonField kFields[] = {
      {"providerFileId", JsonFieldType::string, true}, {"filename", JsonFieldType::string, true},
      {"mimeType", JsonFieldType::optional_string, false}, {"declaredSize", JsonFieldType::any, false, check_declared_size},
      {"kind", JsonFieldType::any, true, check_kind},  {"source", JsonFieldType::any, true},
  };
  TAVRIN_RETURN_IF_ERROR(check_json_record(value, "struct RemoteAttachment", kFields));
  RemoteAttachment remote;
  remote.provider_file_id = value["providerFileId"].get<std::string>();
  remote.filename = value["filename"].get<std::string>();
  remote.mime_type = optional_text(value, "mimeType");
  if (auto size = value.find("declaredSize"); size != value.end() && !size->is_null()) {
    remote.declared_size = size->get<uint64_t>();
  }
  TAVRIN_ASSIGN_OR_RETURN(remote.kind, kind_of(value["kind"]));
  remote.source = std::move(value["source"]);
  return remote;
}

Result<Attachment> parse_channel_attachment(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(ordered value, parse_ordered_json_strict(text));
  constexpr JsonField kFields[] = {
      {"filename", JsonFieldType::string, true},        {"kind", JsonFieldType::string, true},
      {"status", JsonFieldType::string, true},          {"path", JsonFieldType::optional_string, false},
      {"imagePaths", JsonFieldType::string_list, false}, {"extractedText", JsonFieldType::optional_string, false},
      {"error", JsonFieldType::optional_string, false},
  };
  TAVRIN_RETURN_IF_ERROR(check_json_record(value, "struct Attachment", kFields));
  Attachment attachment;
  attachment.filename = value["filename"].get<std::string>();
  attachment.kind = value["kind"].get<std::string>();
  attachment.status = value["status"].get<std::string>();
  attachment.path = optional_text(value, "path");
  if (auto images = value.find("imagePaths"); images != value.end()) {
    for (const auto& image : *images) attachment.image_paths.push_back(image.get<std::string>());
  }
  attachment.extracted_text = optional_text(value, "extractedText");
  attachment.error = optional_text(value, "error");
  return attachment;
}

Result<fs::path> attachment_file_path(std::string_view thread_id, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path folder, thread_attachments_dir(thread_id));
  auto path = database::storage::resolve_storage_path(folder, name);
  if (!path) return fail("Invalid saved attachment path.");
  return *path;
}

Status commit_staged_attachment(const fs::path& from, const fs::path& to, const CancelToken& cancel) {
  if (cancel.cancelled()) return fail("Attachment preparation was cancelled.");
  // The target must not exist: a rename that would replace one is refused.
  if (Status moved = tavrin::rename_without_replacing({.from = from, .to = to}); !moved) {
    if (system_error_number(moved.error()) == EEXIST) return fail("Attachment storage identity already exists.");
    return fail("The attachment could not be saved.");
  }
  return {};
}

Result<std::string> sha256_file_capped(int fd, uint64_t max_bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("A saved attachment is unavailable. Send it again.");
  uint64_t total = 0;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("A saved attachment could not be read.");
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return fail("A saved attachment exceeds its size limit.");
    EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

// Whether `path` is `root` itself or lies below it, comparing whole components.
bool final_path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Status verify_attachment_file_hashes(const fs::path& folder, const nlohmann::json& file_hashes) {
  if (!file_hashes.is_object() || file_hashes.empty() || file_hashes.size() > 6) {
    return fail("Saved attachment integrity evidence is missing. Send the file again.");
  }
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("Attachment storage is unavailable");
  for (const auto& [name, digest] : file_hashes.items()) {
    if (!database::storage::check_portable_relative_path(name)) return fail("Invalid saved attachment path");
    // Links are followed: where the open lands is what the final path check judges.
    platform::UniqueFd fd(::open((root / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail("A saved attachment is unavailable. Send it again.");
    }
    auto final_path = database::storage::resolve_final_path(fd.get());
    if (!final_path) return fail("The attachment cannot be read");
    if (!final_path_within(*final_path, root)) return fail("The attachment is outside this conversation.");
    TAVRIN_ASSIGN_OR_RETURN(std::string hash, sha256_file_capped(fd.get(), builtin_attachment_policy().max_bytes));
    if (!digest.is_string() || digest.get_ref<const std::string&>() != hash) {
      return fail("A saved attachment changed after it was received. Send it again.");
    }
  }
  return {};
}

std::vector<std::pair<size_t, std::string>> check_ready_channel_attachments(std::string_view thread_id,
                                                                            const nlohmann::json& message) {
  std::vector<std::pair<size_t, std::string>> failed;
  const auto parts = message.find("parts");
  if (parts == message.end() || !parts->is_array()) return failed;
  for (size_t index = 0; index < parts->size(); ++index) {
    const nlohmann::json& part = (*parts)[index];
    // A stored part of another shape (a "type" or "status" that is no string) is skipped, not thrown on.
    if (!part.is_object() || part.value("type", nlohmann::json()) != "data-channel-attachment") continue;
    const auto data = part.find("data");
    if (data == part.end() || !data->is_object() || data->value("status", nlohmann::json()) != "ready") continue;
    auto chat = thread_chat_dir(thread_id);
    if (!chat) {
      failed.emplace_back(index, chat.error().message());
      continue;
    }
    const auto hashes = data->find("fileHashes");
    Status checked = verify_attachment_file_hashes(*chat / "attachments", hashes == data->end() ? nlohmann::json() : *hashes);
    if (!checked) failed.emplace_back(index, checked.error().message());
  }
  return failed;
}

Task<PreparedTranscript> transcribe_channel_voice(Bytes wav, AttachmentSpeech speech) {
  Task<AttachmentTranscript> transcribing = transcribe_prepared_wav(std::move(wav), std::move(speech));
  AttachmentTranscript transcript = co_await std::move(transcribing);
  if (transcript) co_return std::move(*transcript);
  switch (transcript.error().code) {
    case AttachmentAudioErrorCode::too_long: co_return std::unexpected(TranscriptionFailure::too_long);
    case AttachmentAudioErrorCode::unavailable: co_return std::unexpected(TranscriptionFailure::unavailable);
    case AttachmentAudioErrorCode::transcription_failed: break;
  }
  co_return std::unexpected(TranscriptionFailure::failed);
}

namespace {

// The preparation under the gate and the deadline, with voice transcribed.
Task<Prepared<PreparedAttachment>> run_preparation(PreparationRequest request, CancelToken run_cancel,
                                                   const ChannelAttachmentServices& services) {
  Task<std::optional<PreparationPermit>> waiting = acquire_preparation_permit_or_cancel(run_cancel);
  std::optional<PreparationPermit> permit = co_await std::move(waiting);
  if (!permit) co_return std::unexpected(preparation_error(PreparationErrorKind::cancelled));
  const auto deadline = services.clock->monotonic_now() + services.deadline;

  // The blocking preparation gets a child signal that follows the run's.
  auto child = std::make_shared<CancelToken>();
  std::stop_callback follow(run_cancel.stop_token(), [child] { child->cancel(); });
  auto prepare = [request = std::move(request), child]() mutable { return prepare_attachment(std::move(request), *child); };
  Prepared<PreparedAttachment> prepared = std::unexpected(preparation_error(PreparationErrorKind::unreadable));
  try {
    prepared = co_await run_blocking(std::move(prepare));
  } catch (const std::exception&) {
    co_return std::unexpected(preparation_error(PreparationErrorKind::unreadable));
  }
  if (!prepared) co_return prepared;
  if (run_cancel.cancelled()) co_return std::unexpected(preparation_error(PreparationErrorKind::cancelled));
  if (!prepared->audio_wav) co_return prepared;

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - services.clock->monotonic_now());
  Task<PreparedTranscript> transcribing = services.transcribe_prepared_audio(*prepared->audio_wav);
  Task<Result<PreparedTranscript>> cancellable = with_cancel(std::move(transcribing), run_cancel);
  Task<Result<PreparedTranscript>> bounded = with_timeout(std::move(cancellable), std::max(left, std::chrono::milliseconds(0)));
  Result<PreparedTranscript> transcript = co_await std::move(bounded);
  if (run_cancel.cancelled()) co_return std::unexpected(preparation_error(PreparationErrorKind::cancelled));
  // The deadline passed first.
  if (!transcript) co_return std::unexpected(preparation_error(PreparationErrorKind::over_limits));
  const PreparedTranscript& text = *transcript;
  if (!text) {
    switch (text.error()) {
      case TranscriptionFailure::too_long: co_return std::unexpected(preparation_error(PreparationErrorKind::over_limits));
      case TranscriptionFailure::unavailable:
        co_return std::unexpected(preparation_error(PreparationErrorKind::transcription_unavailable));
      case TranscriptionFailure::failed: co_return std::unexpected(preparation_error(PreparationErrorKind::unreadable));
    }
  }
  if (*text) {
    prepared->extracted_text = **text;
    prepared->kind = 2;
  } else {
    prepared->extracted_text.reset();
    prepared->kind = 3;
  }
  if (run_cancel.cancelled()) co_return std::unexpected(preparation_error(PreparationErrorKind::cancelled));
  co_return prepared;
}

// The prepared record with every path relative to the storage folder.
ChannelPreparation prepared_record(const PreparedAttachment& prepared, const std::string& filename, const fs::path& folder,
                                   const fs::path& stored_before, const fs::path& stored) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return outcome(3, "Attachment storage is unavailable.");
  std::optional<std::string> escaped;
  auto relative = [&](const fs::path& path) -> std::string {
    const fs::path named = path == stored_before ? stored : path;
    const fs::path parent = fs::weakly_canonical(named.parent_path(), ec);
    if (ec || parent != root) {
      escaped = "Prepared attachment escaped its storage owner.";
      return {};
    }
    return named.filename().string();
  };
  nlohmann::json record;
  record["path"] = relative(stored);
  record["imagePaths"] = nlohmann::json::array();
  for (const fs::path& image : prepared.image_paths) record["imagePaths"].push_back(relative(image));
  record["derivativePaths"] = nlohmann::json::array();
  for (const fs::path& derivative : prepared.derivative_paths) record["derivativePaths"].push_back(relative(derivative));
  // Every path is judged before any file is read: nothing outside the storage folder is opened.
  if (escaped) return outcome(3, *escaped);
  record["fileHashes"] = nlohmann::json::object();
  record["fileHashes"][record["path"].get<std::string>()] = prepared.sha256;
  for (size_t i = 0; i < prepared.derivative_paths.size(); ++i) {
    platform::UniqueFd fd(::open(prepared.derivative_paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return outcome(3, "A saved attachment is unavailable. Send it again.");
    auto hash = sha256_file_capped(fd.get(), builtin_attachment_policy().max_bytes);
    if (!hash) return outcome(3, hash.error().message());
    record["fileHashes"][record["derivativePaths"][i].get<std::string>()] = *hash;
  }
  if (prepared.image_paths.empty()) {
    record["previewPath"] = nullptr;
    record["previewMimeType"] = nullptr;
  } else {
    record["previewPath"] = record["imagePaths"][0];
    record["previewMimeType"] = record["imagePaths"][0] == record["path"] ? prepared.mime_type : std::string("image/jpeg");
  }
  static constexpr std::string_view kKindNames[] = {"image", "file", "audio", "noSpeech", "animation"};
  record["kind"] = std::string(kKindNames[std::min<size_t>(prepared.kind, 4)]);
  record["filename"] = filename;
  record["mimeType"] = prepared.mime_type;
  record["size"] = prepared.size;
  record["sha256"] = prepared.sha256;
  record["extractedText"] = prepared.extracted_text ? nlohmann::json(*prepared.extracted_text) : nlohmann::json(nullptr);
  return record;
}

}  // namespace

Task<ChannelPreparation> download_and_prepare_attachment(AttachmentPreparationJob job, ChannelAttachmentServices services) {
  const uint64_t max_bytes = builtin_attachment_policy().max_bytes;
  Task<Result<std::optional<std::string>>> loading = services.turn_status(job.turn_id);
  Result<std::optional<std::string>> status = co_await std::move(loading);
  if (!status) co_return outcome(2, "Attachment state is temporarily unavailable.");
  if (!*status || **status != "queued") co_return outcome(5);
  if (job.retry_budget >= 300'000) co_return outcome(3, "Attachment preparation exhausted its retry budget. Send it again.");

  Task<SenderCheck> asking = job.transport->sender_allowed(job.source);
  SenderCheck allowed = co_await std::move(asking);
  if (allowed.answer == SenderCheck::Answer::stop) co_return outcome(0);
  if (allowed.answer == SenderCheck::Answer::fail) co_return outcome(3, allowed.message);
  if (job.connection_cancel.cancelled() || job.service_cancel.cancelled()) co_return outcome(5);
  if (job.declared_size && *job.declared_size > max_bytes) co_return outcome(4);
  if (job.kind == AttachmentKind::unsupported) co_return outcome(3, "This attachment format isn't supported.");

  Result<fs::path> folder = thread_attachments_dir(job.thread_id);
  if (!folder) co_return outcome(3, folder.error().message());
  // Made without following a link on the way, so the download cannot land outside the program's storage.
  if (!open_thread_attachments_dir(job.thread_id)) co_return outcome(3, "Attachment storage is unavailable.");
  std::error_code ec;
  Result<fs::path> staging = attachment_file_path(job.thread_id, job.attachment_id + ".part");
  if (!staging) co_return outcome(3, staging.error().message());
  Result<fs::path> stored = attachment_file_path(job.thread_id, job.attachment_id + ".bin");
  if (!stored) co_return outcome(3, stored.error().message());
  fs::remove(*staging, ec);
  fs::remove(*stored, ec);
  job.created_files->push_back(*staging);
  job.created_files->push_back(*stored);

  Task<std::optional<std::pair<int, std::string>>> fetching =
      job.transport->fetch_attachment(job.source, job, *staging, max_bytes, job.run_cancel);
  std::optional<std::pair<int, std::string>> fetched = co_await std::move(fetching);
  if (fetched) co_return outcome(fetched->first, fetched->second);
  if (job.run_cancel.cancelled()) co_return outcome(5);

  struct stat info {};
  if (::lstat(staging->c_str(), &info) != 0) co_return outcome(3, "The downloaded attachment is unavailable.");
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) co_return outcome(3, "The attachment is not a regular file.");
  if (static_cast<uint64_t>(info.st_size) > max_bytes) co_return outcome(4);
  if (Status moved = commit_staged_attachment(*staging, *stored, job.run_cancel); !moved) {
    co_return outcome(job.run_cancel.cancelled() ? 5 : 3, moved.error().message());
  }

  PreparationRequest request{job.thread_id, job.attachment_id, stored->string(), job.filename, job.mime_type,
                             job.kind == AttachmentKind::voice       ? ExpectedKind::audio
                             : job.kind == AttachmentKind::animation ? ExpectedKind::animation
                                                                     : ExpectedKind::none,
                             services.worker_program};
  Task<Prepared<PreparedAttachment>> preparing = run_preparation(std::move(request), job.run_cancel, services);
  Prepared<PreparedAttachment> prepared = co_await std::move(preparing);
  if (!prepared) co_return outcome(prepared.error().kind == PreparationErrorKind::cancelled ? 5 : 3, prepared.error().message);
  for (const fs::path& derivative : prepared->derivative_paths) job.created_files->push_back(derivative);

  Task<SenderCheck> asking_again = job.transport->sender_allowed(job.source);
  SenderCheck still = co_await std::move(asking_again);
  if (still.answer == SenderCheck::Answer::stop) co_return outcome(0);
  if (still.answer == SenderCheck::Answer::fail) co_return outcome(3, still.message);

  if (!ascii_alnum(prepared->extension)) co_return outcome(3, "The verified attachment type is invalid.");
  Result<fs::path> final_path = attachment_file_path(job.thread_id, job.attachment_id + "." + prepared->extension);
  if (!final_path) co_return outcome(3, final_path.error().message());
  job.created_files->push_back(*final_path);
  if (*final_path != *stored) {
    if (Status moved = commit_staged_attachment(*stored, *final_path, job.run_cancel); !moved) {
      co_return outcome(job.run_cancel.cancelled() ? 5 : 3, moved.error().message());
    }
  }
  if (!fs::exists(fs::symlink_status(*final_path, ec))) co_return outcome(3, "A prepared attachment is missing.");
  co_return prepared_record(*prepared, job.filename, *folder, *stored, *final_path);
}

}  // namespace tavrin::chat
