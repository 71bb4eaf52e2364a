#include "channels/conversations/context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "chat/channel_attachments.hpp"
#include "codex/instructions.hpp"
#include "core/text.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

constexpr std::string_view kReviewAttached = "Please review the attached file(s).";
constexpr std::string_view kNoUsableNote =
    "[This message has no usable attachment content. An ambiguous reference in the current caption, such as "
    "'this', refers to these attachments, not a previous conversation or recalled memory. Do not substitute "
    "unrelated context for the missing files. If the caption depends on missing content or its meaning is unclear "
    "without it, ask the user to resend it or clarify. Answer independent text requests and questions supported by "
    "attachment status (such as no speech detected) normally.]";
constexpr std::string_view kAlbumFollowOn =
    "[Additional album files arrived after the previous batch was accepted. Treat these as a follow-on to the "
    "earlier album.]";
constexpr std::string_view kInvalidMetadata = "The saved attachment metadata is invalid";
constexpr std::string_view kPromptMissing = "The accepted prompt is missing from conversation history";
constexpr std::string_view kNotAtPrompt = "Conversation context does not end at its prompt";
constexpr std::string_view kOverLimit =
    "The attachment references exceed the conversation input limit. Send fewer files in this conversation.";
constexpr std::string_view kPromptTooLong = "The prompt exceeds the 8 KB text limit. Shorten it and try again.";

using SavedAttachment = chat::Attachment;

bool pointer_is_true(const json& message, const char* pointer) {
  const json::json_pointer at(pointer);
  return message.contains(at) && message.at(at).is_boolean() && message.at(at).get<bool>();
}

const std::string* string_at(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool has_role(const json& message, std::string_view role) {
  const std::string* value = string_at(message, "role");
  return value != nullptr && *value == role;
}

Result<std::optional<std::string>> optional_string(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string(kInvalidMetadata));
  return std::optional<std::string>(it->get<std::string>());
}

Result<SavedAttachment> read_attachment(const json& part) {
  auto data = part.find("data");
  if (data == part.end() || !data->is_object()) return fail(std::string(kInvalidMetadata));
  const std::string* filename = string_at(*data, "filename");
  const std::string* kind = string_at(*data, "kind");
  const std::string* status = string_at(*data, "status");
  if (filename == nullptr || kind == nullptr || status == nullptr) return fail(std::string(kInvalidMetadata));
  SavedAttachment out{*filename, *kind, *status, {}, {}, {}, {}};
  TAVRIN_ASSIGN_OR_RETURN(out.path, optional_string(*data, "path"));
  TAVRIN_ASSIGN_OR_RETURN(out.extracted_text, optional_string(*data, "extractedText"));
  TAVRIN_ASSIGN_OR_RETURN(out.error, optional_string(*data, "error"));
  if (auto images = data->find("imagePaths"); images != data->end() && !images->is_null()) {
    if (!images->is_array()) return fail(std::string(kInvalidMetadata));
    for (const json& image : *images) {
      if (!image.is_string()) return fail(std::string(kInvalidMetadata));
      out.image_paths.push_back(image.get<std::string>());
    }
  }
  return out;
}

bool is_attachment_part(const json& part) {
  const std::string* type = string_at(part, "type");
  return type != nullptr && *type == "data-channel-attachment";
}

json text_part(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }
std::string quoted(const std::string& text) { return json(text).dump(); }

// An absolute path naming a regular file itself, not through a link.
bool regular_file(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Status add_image_parts(const SavedAttachment& entry, json& content) {
  std::vector<std::string> paths = entry.image_paths;
  if (paths.empty() && entry.path) paths.push_back(*entry.path);
  if (paths.empty()) return fail("The prepared image has no local path");
  for (const std::string& path : paths) {
    if (!regular_file(path)) {
      return fail("Could not read attached image " + entry.filename + ". Please send the file again in this conversation.");
    }
    content.push_back({{"type", "localImage"}, {"path", path}});
  }
  return {};
}

Status add_attachment(const SavedAttachment& entry, bool is_prompt, std::size_t budget, json& content) {
  if (entry.status != "ready") {
    const std::string reason = entry.error ? cut_at_char_boundary(*entry.error, kUnavailableReasonLimit)
                                           : std::string("The file is unavailable.");
    content.push_back(text_part("[Unavailable attachment: " + quoted(entry.filename) + "] " + reason +
                                " Do not claim to have read this file. Answer only what the available input "
                                "supports; if the request depends on this file, ask for it to be sent again."));
    return {};
  }
  bool excerpted = false;
  if (entry.extracted_text) {
    std::string excerpt = cut_at_char_boundary(*entry.extracted_text, budget);
    if (!excerpt.empty()) {
      const char* label = entry.kind == "audio" ? "Audio transcript" : "Partial attachment excerpt";
      content.push_back(text_part(fmt::format("[{}: {}]\n{}", label, quoted(entry.filename), excerpt)));
      excerpted = true;
    }
  }
  const std::string earlier_image =
      "[Earlier image attachment: " + quoted(entry.filename) + "; image pixels are not included in this recovery context.]";
  if (entry.kind == "file") {
    if (!entry.path) {
      if (is_prompt) return fail("The prepared file has no local path. Please send it again in this conversation.");
      return {};
    }
    if (is_prompt) {
      content.push_back({{"type", "localFile"}, {"path", *entry.path}, {"filename", entry.filename},
                         {"excerpt", excerpted ? "partial" : "none"}});
    } else {
      content.push_back(text_part("[Earlier attachment: " + quoted(entry.filename) + "]\nOriginal local file: " +
                                  quoted(*entry.path) + ". Availability and tool access are not guaranteed."));
    }
  } else if (entry.kind == "image") {
    if (!is_prompt) {
      content.push_back(text_part(earlier_image));
      return {};
    }
    return add_image_parts(entry, content);
  } else if (entry.kind == "animation") {
    if (!is_prompt) {
      content.push_back(text_part(earlier_image));
      return {};
    }
    content.push_back(text_part("[Animation: " + quoted(entry.filename) +
                                "] These are selected frames; changes between frames may be missing."));
    return add_image_parts(entry, content);
  } else if (entry.kind == "audio") {
    if (!excerpted) {
      content.push_back(text_part("[Audio attachment: " + quoted(entry.filename) +
                                  "; no usable transcript is included. Do not invent speech.]"));
    }
  } else if (entry.kind == "noSpeech") {
    content.push_back(text_part("[Audio attachment: " + quoted(entry.filename) +
                                "; no speech was detected. Do not invent a transcript.]"));
  } else {
    return fail("The prepared attachment kind is unsupported");
  }
  return {};
}

std::size_t text_bytes(const std::vector<codex::turn::InputItem>& items) {
  std::size_t total = 0;
  for (const auto& item : items) {
    if (item.kind == codex::turn::InputItem::Kind::text) total += item.text.size();
  }
  return total;
}

// The projected messages 0..prompt with this budget.
Result<std::vector<json>> project_all(const std::vector<json>& transcript, std::size_t prompt, std::size_t budget) {
  std::vector<json> out;
  for (std::size_t i = 0; i <= prompt; ++i) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<json> projected, project_context_message(transcript[i], i == prompt, budget));
    if (projected) out.push_back(std::move(*projected));
  }
  return out;
}

}  // namespace

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8_prefix(text, max_bytes));
}

bool has_no_usable_attachment(const json& message) {
  auto parts = message.is_object() ? message.find("parts") : message.end();
  if (!message.is_object() || parts == message.end() || !parts->is_array()) return false;
  bool any = false;
  for (const json& part : *parts) {
    if (!is_attachment_part(part)) continue;
    any = true;
    const json* data = part.contains("data") ? &part["data"] : nullptr;
    const std::string* status = data != nullptr ? string_at(*data, "status") : nullptr;
    const std::string* kind = data != nullptr ? string_at(*data, "kind") : nullptr;
    // Usable: ready, with a kind that is not noSpeech; an entry without a kind is no usable content.
    if (status != nullptr && *status == "ready" && kind != nullptr && *kind != "noSpeech") return false;
  }
  return any;
}

Result<std::optional<json>> project_context_message(const json& message, bool is_prompt, std::size_t budget) {
  const bool user = has_role(message, "user");
  if (!user && !has_role(message, "assistant")) return std::optional<json>();
  if (pointer_is_true(message, "/metadata/excludeFromContext")) return std::optional<json>();
  auto parts = message.find("parts");
  if (parts == message.end() || !parts->is_array()) return std::optional<json>();

  std::string text;
  bool first = true;
  std::vector<SavedAttachment> entries;
  for (const json& part : *parts) {
    const std::string* type = string_at(part, "type");
    if (type != nullptr && *type == "text") {
      const std::string* piece = string_at(part, "text");
      if (piece == nullptr) continue;
      if (!first) text += "\n\n";
      text += *piece;
      first = false;
    }
  }
  if (is_prompt && text.size() > kPromptTextLimit) return fail(std::string(kPromptTooLong));
  if (user) {
    for (const json& part : *parts) {
      if (!is_attachment_part(part)) continue;
      TAVRIN_ASSIGN_OR_RETURN(SavedAttachment entry, read_attachment(part));
      entries.push_back(std::move(entry));
    }
  }
  const std::string& role = message["role"].get_ref<const std::string&>();
  if (entries.empty()) {
    if (text.empty()) return std::optional<json>();
    return std::optional<json>(json{{"role", role}, {"content", text}});
  }

  json content = json::array();
  content.push_back(text_part(is_prompt && trim_unicode_space(text).empty() ? std::string(kReviewAttached) : text));
  if (is_prompt && has_no_usable_attachment(message)) content.push_back(text_part(std::string(kNoUsableNote)));
  if (is_prompt && pointer_is_true(message, "/metadata/channelAlbumFollowOn")) {
    content.push_back(text_part(std::string(kAlbumFollowOn)));
  }
  std::size_t with_text = 0;
  for (const SavedAttachment& entry : entries) with_text += entry.extracted_text && !entry.extracted_text->empty();
  const std::size_t share = budget / std::max<std::size_t>(with_text, 1);
  for (const SavedAttachment& entry : entries) {
    TAVRIN_RETURN_IF_ERROR(add_attachment(entry, is_prompt, share, content));
  }
  return std::optional<json>(json{{"role", role}, {"content", std::move(content)}});
}

json build_context_window(const std::vector<json>& projected, std::size_t start, bool omitted) {
  json window = json::array();
  for (std::size_t i = start; i < projected.size(); ++i) window.push_back(projected[i]);
  if (omitted && !window.empty()) {
    json& content = window[0]["content"];
    if (content.is_string()) {
      content = std::string(kOmissionNote) + "\n\n" + content.get<std::string>();
    } else {
      content.insert(content.begin(), text_part(std::string(kOmissionNote)));
    }
  }
  return window;
}

Result<bool> check_context_fits(const json& window) {
  TAVRIN_ASSIGN_OR_RETURN(auto last, codex::select_turn_messages(window, false));
  if (text_bytes(last) > kRuntimeInputLimit) return false;
  TAVRIN_ASSIGN_OR_RETURN(auto all, codex::select_turn_messages(window, true));
  return text_bytes(all) <= kRuntimeInputLimit;
}

Result<ProjectedContext> project_channel_context(const std::vector<json>& transcript, std::string_view prompt_id,
                                                 bool forced_note) {
  std::optional<std::size_t> prompt;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    const std::string* id = string_at(transcript[i], "id");
    if (id != nullptr && *id == prompt_id) {
      prompt = i;
      break;
    }
  }
  if (!prompt) return fail(std::string(kPromptMissing));
  if (!has_role(transcript[*prompt], "user")) return fail(std::string(kNotAtPrompt));

  std::size_t budget = kExcerptBudget;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<json> projected, project_all(transcript, *prompt, budget));
    const std::size_t n = projected.size();
    if (n == 0) return fail("The prompt is empty");
    if (!has_role(projected.back(), "user")) return fail(std::string(kNotAtPrompt));
    TAVRIN_ASSIGN_OR_RETURN(bool fits, check_context_fits(build_context_window(projected, n - 1, forced_note || n > 1)));
    if (!fits) {
      if (budget == 0) return fail(std::string(kOverLimit));
      budget /= 2;
      continue;
    }
    // Grow the window backwards one user message at a time while it fits.
    std::size_t start = n - 1;
    bool stopped = false;
    while (start > 0) {
      std::size_t earlier = 0;
      for (std::size_t i = start - 1; i >= 1; --i) {
        if (has_role(projected[i], "user")) {
          earlier = i;
          break;
        }
      }
      if (!has_role(projected[earlier], "user")) {
        stopped = true;
        break;
      }
      TAVRIN_ASSIGN_OR_RETURN(bool grown, check_context_fits(build_context_window(projected, earlier, forced_note || earlier > 0)));
      if (!grown) {
        stopped = true;
        break;
      }
      start = earlier;
    }
    const bool omitted = forced_note || stopped;
    return ProjectedContext{build_context_window(projected, start, omitted), omitted};
  }
}

}  // namespace tavrin::channels
