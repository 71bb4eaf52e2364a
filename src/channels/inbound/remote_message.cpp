#include "channels/inbound/remote_message.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_optional.hpp"
#include "core/json_record.hpp"

namespace tavrin::channels {
namespace {

using ordered = nlohmann::ordered_json;

Result<std::string> compact_message(const ordered& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The nested members, checked where the document holds them.
Status check_timestamp(const ordered& stamp) {
  if (!stamp.is_number_integer()) return fail(json_invalid_type(stamp, "i64"));
  if (stamp.is_number_unsigned() && stamp.get<std::uint64_t>() > INT64_MAX) {
    return fail(fmt::format("invalid value: {}, expected i64", json_value_description(stamp)));
  }
  return {};
}

// A message without the member has no files; a null list is still a type error.
Status check_attachments(const ordered& attachments) {
  if (!attachments.is_array()) return fail(json_invalid_type(attachments, "a sequence"));
  for (const auto& attachment : attachments) TAVRIN_RETURN_IF_ERROR(chat::read_remote_attachment_value(attachment));
  return {};
}

Status check_expected_count(const ordered& count) {
  if (count.is_null()) return {};
  const bool whole = count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0);
  if (!whole || count.get<std::uint64_t>() > UINT32_MAX) return fail("invalid value for `expectedCount`: expected u32");
  return {};
}

// Checked in the album's own member order (the plain reader sees its members sorted by key), so a wrong
// count before a missing id is the error.
Status check_media_group(const ordered& group) {
  if (group.is_null()) return {};
  if (group.is_object()) {
    constexpr JsonField kGroupFields[] = {{"id", JsonFieldType::string, true},
                                          {"expectedCount", JsonFieldType::any, false, check_expected_count}};
    TAVRIN_RETURN_IF_ERROR(check_json_record(group, "struct MediaGroup", kGroupFields));
  }
  TAVRIN_RETURN_IF_ERROR(read_media_group_json(to_plain_json(group)));
  return {};
}

}  // namespace

ordered remote_message_json(const RemoteMessage& message) {
  ordered out = ordered::object();
  out["conversation_key"] = message.conversation_key;
  out["display_name"] = message.display_name;
  out["sender_id"] = message.sender_id;
  out["source_message_id"] = message.source_message_id;
  out["source_timestamp"] = message.source_timestamp;
  out["text"] = message.text;
  out["is_self_chat"] = message.is_self_chat;
  out["verified_aliases"] = message.verified_aliases;
  out["source_metadata"] = value_or_null(message.source_metadata);
  out["legacy_thread_id"] = message.legacy_thread_id ? ordered(*message.legacy_thread_id) : ordered(nullptr);
  ordered attachments = ordered::array();
  for (const auto& attachment : message.attachments) attachments.push_back(chat::remote_attachment_json(attachment));
  out["attachments"] = std::move(attachments);
  if (message.media_group) {
    ordered group = ordered::object();
    group["id"] = message.media_group->id;
    group["expectedCount"] =
        message.media_group->expected_count ? ordered(*message.media_group->expected_count) : ordered(nullptr);
    out["media_group"] = std::move(group);
  } else {
    out["media_group"] = nullptr;
  }
  out["discovery_pending"] = value_or_null(message.discovery_pending);
  out["refusal"] = message.refusal ? ordered(*message.refusal) : ordered(nullptr);
  return out;
}

Result<RemoteMessage> read_remote_message_json(const ordered& value) {
  if (value.is_array()) {
    // All fourteen values in field order, as a sequence.
    constexpr const char* kKeys[] = {"conversation_key", "display_name",     "sender_id",        "source_message_id",
                                     "source_timestamp", "text",             "is_self_chat",     "verified_aliases",
                                     "source_metadata",  "legacy_thread_id", "attachments",      "media_group",
                                     "discovery_pending", "refusal"};
    constexpr std::size_t kCount = std::size(kKeys);
    if (value.size() != kCount) {
      return fail(fmt::format("invalid length {}, expected struct RemoteMessage with {} elements", value.size(), kCount));
    }
    ordered object = ordered::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[kKeys[i]] = value[i];
    return read_remote_message_json(object);
  }
  constexpr JsonField kFields[] = {
      {"conversation_key", JsonFieldType::string, true},   {"display_name", JsonFieldType::string, true},
      {"sender_id", JsonFieldType::string, true},          {"source_message_id", JsonFieldType::string, true},
      {"source_timestamp", JsonFieldType::any, true, check_timestamp}, {"text", JsonFieldType::string, true},
      {"is_self_chat", JsonFieldType::boolean, true},      {"verified_aliases", JsonFieldType::string_list, true},
      {"source_metadata", JsonFieldType::any, false},      {"legacy_thread_id", JsonFieldType::optional_string, false},
      {"attachments", JsonFieldType::any, false, check_attachments},
      {"media_group", JsonFieldType::any, false, check_media_group},
      {"discovery_pending", JsonFieldType::any, false},    {"refusal", JsonFieldType::optional_string, false},
  };
  TAVRIN_RETURN_IF_ERROR(check_json_record(value, "struct RemoteMessage", kFields));
  RemoteMessage message;
  message.conversation_key = value["conversation_key"].get<std::string>();
  message.display_name = value["display_name"].get<std::string>();
  message.sender_id = value["sender_id"].get<std::string>();
  message.source_message_id = value["source_message_id"].get<std::string>();
  message.source_timestamp = value["source_timestamp"].get<std::int64_t>();
  message.text = value["text"].get<std::string>();
  message.is_self_chat = value["is_self_chat"].get<bool>();
  for (const auto& alias : value["verified_aliases"]) message.verified_aliases.push_back(alias.get<std::string>());
  auto optional_value = [&](const char* key) -> std::optional<nlohmann::json> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    return to_plain_json(*it);
  };
  message.source_metadata = optional_value("source_metadata");
  message.discovery_pending = optional_value("discovery_pending");
  if (auto it = value.find("legacy_thread_id"); it != value.end() && !it->is_null()) {
    message.legacy_thread_id = it->get<std::string>();
  }
  if (auto it = value.find("refusal"); it != value.end() && !it->is_null()) message.refusal = it->get<std::string>();
  if (auto attachments = value.find("attachments"); attachments != value.end()) {
    for (const auto& attachment : *attachments) {
      TAVRIN_ASSIGN_OR_RETURN(auto read, chat::read_remote_attachment_value(attachment));
      message.attachments.push_back(std::move(read));
    }
  }
  if (auto group = optional_value("media_group")) {
    TAVRIN_ASSIGN_OR_RETURN(message.media_group, read_media_group_json(*group));
  }
  return message;
}

Result<RemoteMessage> read_remote_message_json(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(ordered value, parse_ordered_json_strict(text));
  return read_remote_message_json(value);
}

Result<std::string> remote_message_text(const RemoteMessage& message) { return compact_message(remote_message_json(message)); }

Result<std::string> attachment_source_document(const RemoteMessage& message,
                                               const chat::RemoteAttachment& attachment) {
  ordered document = ordered::object();
  document["message"] = remote_message_json(message);
  // Each row keeps only its own file: the others have rows of their own, and a cleared row's reference
  // must not live on in its siblings.
  document["message"]["attachments"] = ordered::array();
  document["attachment"] = chat::remote_attachment_json(attachment);
  return compact_message(document);
}

Result<AttachmentSource> parse_attachment_source(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(ordered document, parse_ordered_json_strict(text));
  if (!document.is_object()) return fail(json_invalid_type(document, "struct AttachmentSource"));
  auto message = document.find("message");
  if (message == document.end()) return fail("missing field `message`");
  auto attachment = document.find("attachment");
  if (attachment == document.end()) return fail("missing field `attachment`");
  TAVRIN_ASSIGN_OR_RETURN(RemoteMessage read_message, read_remote_message_json(*message));
  TAVRIN_ASSIGN_OR_RETURN(chat::RemoteAttachment read_attachment, chat::read_remote_attachment_value(*attachment));
  return AttachmentSource{std::move(read_message), std::move(read_attachment)};
}

}  // namespace tavrin::channels
