#include "chat/attachment_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "chat/attachment_media.hpp"
#include "chat/attachments.hpp"
#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/atomic_replace.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;
namespace {

using Kind = PreparationErrorKind;

std::unexpected<PreparationError> refuse(Kind kind) { return std::unexpected(preparation_error(kind)); }

bool allowed_text_char(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
}

// The extension after the last dot of the last path component, when there is one and it is text.
std::optional<std::string> declared_extension(std::string_view filename) {
  const size_t slash = filename.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = last.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

bool filename_acceptable(std::string_view filename) {
  if (filename.size() > 255) return false;
  size_t i = 0;
  while (i < filename.size()) {
    size_t length = 1;
    auto c = decode_utf8_at(filename, i, length);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    i += length;
  }
  return true;
}

bool path_inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

bool agrees(const AttachmentFormat& format, std::string_view detected, ExpectedKind expected,
            bool mime_says_m4a) {
  if (format.extension == detected) return true;
  const AttachmentFormat* row = format_for_extension(detected);
  if (format.extension == "txt" && row && row->category == "text") return true;
  if (format.extension == "mp4" && detected == "m4a" && (expected == ExpectedKind::audio || mime_says_m4a)) return true;
  return false;
}

// Derived files written so far; removed unless the preparation succeeds.
struct Derivatives {
  std::vector<fs::path> written;
  bool keep = false;
  ~Derivatives() {
    if (keep) return;
    for (const fs::path& path : written) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

Prepared<fs::path> write_frame(const PreparationRequest& request, size_t index, const Bytes& jpeg) {
  auto folder = thread_attachments_dir(request.thread_id);
  if (!folder) return refuse(Kind::outside_storage);
  const std::string name = sanitize_thread_id(request.attachment_id) + "-" + new_uuid_v4() + "-" + std::to_string(index) + ".jpg";
  auto path = database::storage::resolve_storage_path(*folder, name);
  if (!path) return refuse(Kind::outside_storage);
  platform::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return refuse(Kind::unavailable);
  size_t done = 0;
  while (done < jpeg.size()) {
    const ssize_t n = ::write(fd.get(), jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != jpeg.size() || !platform::flush_file(fd.get())) {
    fd.reset();
    std::error_code ignored;
    fs::remove(*path, ignored);
    return refuse(Kind::unavailable);
  }
  return *path;
}

// The first bytes read, at most limit + 1 of them.
Prepared<std::string> read_capped(int fd, uint64_t limit) {
  std::string content;
  char buffer[65536];
  while (content.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit + 1 - content.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(Kind::unavailable);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

PreparationError preparation_error(PreparationErrorKind kind) {
  static constexpr std::string_view kMessages[] = {
      "This attachment format is not supported.",
      "The attachment type does not match its contents.",
      "Attachments must be 10 MiB or smaller.",
      "This attachment could not be read. Please send the file again.",
      "This attachment exceeds the safe processing limits.",
      "The attachment is outside this conversation's storage.",
      "The attachment is unavailable. Please send the file again.",
      "Voice transcription is unavailable. Check AI Model settings.",
      "Attachment preparation was cancelled.",
  };
  return PreparationError{std::string(kMessages[static_cast<size_t>(kind)]), kind};
}

Prepared<void> check_not_cancelled(const CancelToken& cancel) {
  if (cancel.cancelled()) return refuse(Kind::cancelled);
  return {};
}

PreparationError classify_worker_error(std::string_view text) {
  const std::string lower = tavrin::ascii_lower(text);
  if (lower.find("unsupported") != std::string::npos) return preparation_error(Kind::unsupported);
  for (std::string_view word : {"limit", "too large", "too many", "timed out", "memory"}) {
    if (lower.find(word) != std::string::npos) return preparation_error(Kind::over_limits);
  }
  return preparation_error(Kind::unreadable);
}

Prepared<std::string> decode_attachment_text(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    const bool little = bytes[0] == '\xFF';
    const std::string_view body = bytes.substr(2);
    if (body.size() % 2) return refuse(Kind::unreadable);
    auto unit = [&](size_t at) {
      const auto a = static_cast<uint8_t>(body[at]);
      const auto b = static_cast<uint8_t>(body[at + 1]);
      return static_cast<char32_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (size_t at = 0; at < body.size(); at += 2) {
      char32_t c = unit(at);
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (at + 3 >= body.size()) return refuse(Kind::unreadable);
        const char32_t low = unit(at + 2);
        if (low < 0xDC00 || low > 0xDFFF) return refuse(Kind::unreadable);
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return refuse(Kind::unreadable);
      }
      if (!allowed_text_char(c)) return refuse(Kind::unreadable);
      append_utf8(text, c);
    }
    return text;
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return refuse(Kind::unreadable);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t length = 1;
    auto c = decode_utf8_at(bytes, i, length);
    if (!c || !allowed_text_char(*c)) return refuse(Kind::unreadable);
    i += length;
  }
  return std::string(bytes);
}

const AttachmentFormat* format_if_text(const AttachmentFormat* row) {
  return row && row->category == "text" ? row : nullptr;
}

Result<Bytes> decode_base64_text(std::string text) { return base64_decode(text); }

Prepared<std::string> detect_content_extension(std::string_view c, const AttachmentFormat* declared,
                                               ExpectedKind expected_kind) {
  auto at = [&c](size_t offset, std::string_view word) { return c.size() >= offset + word.size() && c.substr(offset, word.size()) == word; };
  if (at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return std::string("png");
  if (at(0, "\xFF\xD8\xFF")) return std::string("jpg");
  if (at(0, "GIF87a") || at(0, "GIF89a")) return std::string("gif");
  if (c.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return std::string("webp");
  if (c.size() >= 12 && at(0, "RIFF") && at(8, "WAVE")) return std::string("wav");
  if (at(0, "%PDF-")) return std::string("pdf");
  if (at(0, "fLaC")) return std::string("flac");
  const bool ogg = at(0, "OggS");
  if (ogg && c.substr(0, 256).find("OpusHead") != std::string_view::npos) return std::string("ogg");
  if (at(0, "caff")) return std::string("caf");
  if (c.size() >= 8 && at(4, "ftyp")) {
    const size_t limit = std::min<size_t>(c.size(), 64) / 4 * 4;
    for (size_t offset = 8; offset + 4 <= limit; offset += 4) {
      const std::string_view brand = c.substr(offset, 4);
      if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx") return std::string("heic");
    }
    if (expected_kind == ExpectedKind::animation) return std::string("mp4");
    if (expected_kind == ExpectedKind::audio || (declared && declared->extension == "m4a")) return std::string("m4a");
    return refuse(Kind::unsupported);
  }
  if (at(0, "ID3")) return std::string("mp3");
  if (c.size() >= 2 && static_cast<uint8_t>(c[0]) == 0xFF && static_cast<uint8_t>(c[1]) >= 0xE0 &&
      static_cast<uint8_t>(c[1]) != 0xFE) {
    return std::string("mp3");
  }
  if (at(0, "PK\x03\x04") && declared &&
      (declared->extension == "docx" || declared->extension == "pptx" || declared->extension == "xlsx")) {
    return declared->extension;
  }
  if (at(0, "PK") || at(0, "MZ") || at(0, "\x7F" "ELF") || ogg) return refuse(Kind::unsupported);
  auto text = decode_attachment_text(c);
  if (!text) return std::unexpected(text.error());
  if (format_if_text(declared)) return declared->extension;
  return refuse(Kind::unsupported);
}

Prepared<PreparedAttachment> prepare_attachment(PreparationRequest request, const CancelToken& cancel) {
  const AttachmentPolicy& policy = builtin_attachment_policy();
  if (auto ok = check_not_cancelled(cancel); !ok) return std::unexpected(ok.error());
  if (!filename_acceptable(request.filename)) return refuse(Kind::mismatch);

  auto chat_dir = thread_chat_dir(request.thread_id);
  if (!chat_dir) return refuse(Kind::outside_storage);
  std::error_code ec;
  const fs::path root = fs::canonical(*chat_dir / "attachments", ec);
  if (ec) return refuse(Kind::unavailable);

  auto fd = database::storage::open_regular_file(request.path);
  if (!fd) return refuse(Kind::unavailable);
  auto final_path = database::storage::resolve_final_path(fd->get());
  if (!final_path) return refuse(Kind::outside_storage);
  if (!path_inside(*final_path, root)) return refuse(Kind::outside_storage);

  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return refuse(Kind::unavailable);
  if (static_cast<uint64_t>(info.st_size) > policy.max_bytes) return refuse(Kind::too_large);
  auto content = read_capped(fd->get(), policy.max_bytes);
  if (!content) return std::unexpected(content.error());
  if (content->size() > policy.max_bytes) return refuse(Kind::too_large);

  const std::optional<std::string> extension = declared_extension(request.filename);
  const AttachmentFormat* extension_format = extension ? format_for_extension(*extension) : nullptr;
  const AttachmentFormat* mime_format = request.mime_type ? format_for_mime_type(*request.mime_type) : nullptr;
  const AttachmentFormat* declared = mime_format ? mime_format : extension_format;
  if (mime_format && mime_format->extension == "txt" && format_if_text(extension_format)) declared = extension_format;

  auto detected = detect_content_extension(*content, declared, request.expected_kind);
  if (!detected) return std::unexpected(detected.error());
  const bool mime_says_m4a = mime_format && mime_format->extension == "m4a";
  if (extension_format && !agrees(*extension_format, *detected, request.expected_kind, mime_says_m4a)) return refuse(Kind::mismatch);
  if (mime_format && !agrees(*mime_format, *detected, request.expected_kind, false)) return refuse(Kind::mismatch);
  const AttachmentFormat* row = format_for_extension(*detected);
  if (!row) return refuse(Kind::unsupported);
  if (request.expected_kind == ExpectedKind::audio && row->category != "audio") return refuse(Kind::mismatch);

  PreparedAttachment prepared;
  prepared.mime_type = row->mime_types.front();
  prepared.extension = row->extension;
  prepared.size = content->size();
  prepared.sha256 = sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(content->data()), content->size()));

  Derivatives derivatives;
  if (row->category == "text") {
    auto text = decode_attachment_text(*content);
    if (!text) return std::unexpected(text.error());
    prepared.extracted_text = truncate_text_to_bytes(*text, policy.max_text_bytes);
  } else if (row->category == "document" && row->extension == "pdf") {
    auto preview = pdf_text_preview(request.worker_program, *content, policy.max_text_bytes);
    if (!preview) return std::unexpected(classify_worker_error(preview.error().what()));
    if (!trim_unicode_space(preview->text).empty()) {
      std::string text = std::move(preview->text);
      if (preview->truncated) text += "\n\n[truncated]";
      prepared.extracted_text = truncate_text_to_bytes(text, policy.max_text_bytes);
    }
  } else if (row->category == "document") {
    auto text = extract_office_text(request.worker_program, row->extension, *content);
    if (!text) return std::unexpected(classify_worker_error(text.error().what()));
    prepared.extracted_text = std::move(*text);
  } else if (row->category == "image" || row->category == "audio" || row->category == "animation") {
    auto output = convert_media_via_worker(request.worker_program, row->extension, *content);
    if (!output) return std::unexpected(classify_worker_error(output.error().what()));
    if (auto ok = check_not_cancelled(cancel); !ok) return std::unexpected(ok.error());
    prepared.kind = row->category == "animation" ? 4 : row->category == "audio" ? 2 : (output->images.size() >= 2 ? 4 : 0);
    for (size_t index = 0; index < output->images.size(); ++index) {
      if (auto ok = check_not_cancelled(cancel); !ok) return std::unexpected(ok.error());
      auto jpeg = decode_base64_text(std::move(output->images[index]));
      if (!jpeg) return refuse(Kind::unreadable);
      if (jpeg->size() > policy.max_bytes) return refuse(Kind::over_limits);
      auto written = write_frame(request, index, *jpeg);
      if (!written) return std::unexpected(written.error());
      derivatives.written.push_back(*written);
      prepared.image_paths.push_back(*written);
      prepared.derivative_paths.push_back(*written);
    }
    if (prepared.kind == 0 && prepared.image_paths.empty()) prepared.image_paths.push_back(request.path);
    if (output->audio_wav) {
      auto wav = decode_base64_text(std::move(*output->audio_wav));
      if (!wav) return refuse(Kind::unreadable);
      prepared.audio_wav = std::move(*wav);
    }
  } else {
    return refuse(Kind::unsupported);
  }
  if (auto ok = check_not_cancelled(cancel); !ok) return std::unexpected(ok.error());
  derivatives.keep = true;
  return prepared;
}

}  // namespace tavrin::chat
