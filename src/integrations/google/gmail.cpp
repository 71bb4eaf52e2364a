#include "integrations/google/gmail.hpp"

#include <algorithm>
#include <utility>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/google/gmail_compose.hpp"
#include "integrations/google/gmail_watch.hpp"

namespace tavrin::integrations::google {

namespace {

using nlohmann::json;

constexpr std::uint64_t kTriageDefault = 20;
constexpr std::uint64_t kTriageMax = 50;

Task<Result<json>> call_messages(const CallGoogleMethod& call, std::string method, json params) {
  // Started apart from the co_await: GCC would keep a braced list's array in the coroutine frame.
  auto pending = call("gmail", {"users", "messages"}, std::move(method), json{{"params", std::move(params)}});
  co_return co_await std::move(pending);
}

const json* root_headers(const json& message) {
  const json* payload = json_member(message, "payload");
  const json* headers = payload ? json_member(*payload, "headers") : nullptr;
  return headers != nullptr && headers->is_array() ? headers : nullptr;
}

json copied_or_null(const json& message, std::string_view name) {
  const json* value = json_member(message, name);
  return value ? *value : json(nullptr);
}

bool is_plain_text_part(const json& part) {
  const json* type = json_member(part, "mimeType");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "text/plain") return false;
  const json* body = json_member(part, "body");
  const json* data = body ? json_member(*body, "data") : nullptr;
  return data != nullptr && data->is_string();
}

std::optional<std::string> decode_part_data(const json& part) {
  const std::string& data = part.at("body").at("data").get_ref<const std::string&>();
  auto bytes = base64url_decode(data, Base64Padding::required);
  if (!bytes) return std::nullopt;
  std::string text(char_view(*bytes));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Pieces of `text` between the characters `is_separator` accepts, trimmed, empty ones dropped.
template <class Separator>
std::vector<std::string> split_text(std::string_view text, Separator is_separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  auto keep = [&](std::size_t end) {
    std::string_view piece = trim_unicode_space(text.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, at, length);
    if (c && is_separator(*c)) {
      keep(at);
      start = at + length;
    }
    // A byte that starts no valid character is passed alone: the separator after it still counts.
    at += c ? length : 1;
  }
  keep(text.size());
  return pieces;
}

// --- operations ---------------------------------------------------------------------------------------

Task<HelperOutcome> triage(const GoogleHelperServices& services, json arguments) {
  const std::uint64_t count = std::min(count_argument(arguments, "max_results").value_or(kTriageDefault), kTriageMax);
  auto ids = co_await list_gmail_message_ids(services.call_google_method, text_argument(arguments, "query"),
                                             static_cast<std::uint32_t>(count), std::nullopt);
  if (!ids) co_return fail(ids.error());
  json messages = json::array();
  for (std::string& id : *ids) {
    // One unreadable message does not spoil the list.
    auto summary = co_await fetch_gmail_message_summary(services.call_google_method, std::move(id));
    if (summary) messages.push_back(std::move(*summary));
  }
  co_return json{{"count", messages.size()}, {"messages", std::move(messages)}};
}

Task<HelperOutcome> read(const GoogleHelperServices& services, json arguments) {
  std::optional<std::string> id = text_argument(arguments, "message_id");
  if (!id) co_return fail(missing_parameter("message_id"));
  auto context = co_await fetch_gmail_reply_context(services.call_google_method, *id);
  if (!context) co_return fail(context.error());
  co_return json{{"id", *id},
                 {"threadId", context->thread_id},
                 {"from", context->from},
                 {"to", join_addresses(context->to)},
                 {"cc", join_addresses(context->cc)},
                 {"subject", context->subject},
                 {"date", context->date},
                 {"body", context->body},
                 {"references", context->references}};
}

Task<HelperOutcome> send_message(const GoogleHelperServices& services, const std::string& message,
                                 std::optional<std::string> thread_id) {
  json body{{"raw", encode_raw_message(message)}};
  if (thread_id) body["threadId"] = std::move(*thread_id);
  auto pending = services.call_google_method("gmail", {"users", "messages"}, "send",
                                             json{{"params", json{{"userId", "me"}}}, {"json", std::move(body)}});
  co_return co_await std::move(pending);
}

// The required texts in their check order, or the error naming the first missing one.
Result<std::vector<std::string>> required_texts(const json& arguments, std::initializer_list<const char*> names) {
  std::vector<std::string> values;
  for (const char* name : names) {
    std::optional<std::string> value = text_argument(arguments, name);
    if (!value) return fail(missing_parameter(name));
    values.push_back(std::move(*value));
  }
  return values;
}

Task<HelperOutcome> send(const GoogleHelperServices& services, json arguments) {
  auto required = required_texts(arguments, {"to", "subject", "body"});
  if (!required) co_return fail(required.error());
  const auto& values = *required;
  const std::string message = compose_new_message(text_argument(arguments, "from"), values[0], values[1], values[2],
                                                  text_argument(arguments, "cc"), text_argument(arguments, "bcc"));
  co_return co_await send_message(services, message, std::nullopt);
}

Task<HelperOutcome> reply(const GoogleHelperServices& services, json arguments) {
  auto required = required_texts(arguments, {"message_id", "body"});
  if (!required) co_return fail(required.error());
  auto context = co_await fetch_gmail_reply_context(services.call_google_method, (*required)[0]);
  if (!context) co_return fail(context.error());
  co_return co_await send_message(services, compose_reply_message(*context, (*required)[1]), context->thread_id);
}

Task<HelperOutcome> reply_all(const GoogleHelperServices& services, json arguments) {
  auto required = required_texts(arguments, {"message_id", "body"});
  if (!required) co_return fail(required.error());
  auto context = co_await fetch_gmail_reply_context(services.call_google_method, (*required)[0]);
  if (!context) co_return fail(context.error());
  // Without the profile the answer still goes out; only the user's own address is not left out.
  std::optional<std::string> own;
  auto pending = services.call_google_method("gmail", {"users"}, "getProfile", json{{"params", json{{"userId", "me"}}}});
  auto profile = co_await std::move(pending);
  if (profile) own = text_argument(*profile, "emailAddress");
  ReplyAllRecipients recipients =
      reply_all_recipients(*context, text_argument(arguments, "cc"), text_argument(arguments, "bcc"),
                           text_argument(arguments, "remove"), own);
  if (recipients.to.empty()) co_return fail("No To recipient remains after exclusions");
  co_return co_await send_message(services, compose_reply_all_message(*context, recipients, (*required)[1]),
                                  context->thread_id);
}

Task<HelperOutcome> forward(const GoogleHelperServices& services, json arguments) {
  auto required = required_texts(arguments, {"message_id", "to"});
  if (!required) co_return fail(required.error());
  auto context = co_await fetch_gmail_reply_context(services.call_google_method, (*required)[0]);
  if (!context) co_return fail(context.error());
  // No thread id: the forwarded copy starts a thread of its own.
  co_return co_await send_message(
      services, compose_forward_message(*context, (*required)[1], text_argument(arguments, "body")), std::nullopt);
}

}  // namespace

Task<Result<std::vector<std::string>>> list_gmail_message_ids(const CallGoogleMethod& call,
                                                              std::optional<std::string> query,
                                                              std::uint32_t max_results,
                                                              std::optional<std::string> label_ids) {
  json params{{"userId", "me"}, {"maxResults", max_results}, {"q", query.value_or("is:unread")}};
  if (label_ids) {
    std::vector<std::string> labels = split_address_list(*label_ids);
    if (!labels.empty()) params["labelIds"] = std::move(labels);
  }
  auto listed = co_await call_messages(call, "list", std::move(params));
  if (!listed) co_return fail(listed.error());
  std::vector<std::string> ids;
  const json* messages = json_member(*listed, "messages");
  if (messages == nullptr || !messages->is_array()) co_return ids;
  for (const json& message : *messages) {
    if (const json* id = json_member(message, "id"); id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

Task<Result<json>> fetch_gmail_message_summary(const CallGoogleMethod& call, std::string id) {
  json params{{"userId", "me"}, {"id", id}, {"format", "metadata"}, {"metadataHeaders", json::array({"From", "Subject", "Date"})}};
  auto message = co_await call_messages(call, "get", std::move(params));
  if (!message) co_return fail(message.error());
  const json* headers = root_headers(*message);
  co_return json{{"id", id},
                 {"threadId", copied_or_null(*message, "threadId")},
                 {"from", gmail_header_value(headers, "From")},
                 {"subject", gmail_header_value(headers, "Subject")},
                 {"date", gmail_header_value(headers, "Date")},
                 {"snippet", copied_or_null(*message, "snippet")}};
}

Task<Result<GmailReplyContext>> fetch_gmail_reply_context(const CallGoogleMethod& call, std::string id) {
  json params{{"userId", "me"}, {"id", std::move(id)}, {"format", "full"}};
  auto message = co_await call_messages(call, "get", std::move(params));
  if (!message) co_return fail(message.error());
  const json* headers = root_headers(*message);
  auto header = [headers](std::string_view name) { return gmail_header_value(headers, name); };
  GmailReplyContext context{
      .thread_id = text_argument(*message, "threadId").value_or(""),
      .message_id = strip_angle_brackets(header("Message-ID")),
      .references = parse_message_id_list(header("References")),
      .from = header("From"),
      .reply_to = split_address_list(header("Reply-To")),
      .to = split_address_list(header("To")),
      .cc = split_address_list(header("Cc")),
      .subject = header("Subject"),
      .date = header("Date"),
      .body = {},
  };
  const json* payload = json_member(*message, "payload");
  std::optional<std::string> body = payload ? extract_plain_text_body(*payload) : std::nullopt;
  context.body = body ? std::move(*body) : text_argument(*message, "snippet").value_or("");
  co_return context;
}

std::string gmail_header_value(const json* headers, std::string_view name) {
  if (headers == nullptr || !headers->is_array()) return {};
  for (const json& header : *headers) {
    const json* header_name = json_member(header, "name");
    if (header_name == nullptr || !header_name->is_string() || header_name->get_ref<const std::string&>() != name)
      continue;
    return text_argument(header, "value").value_or("");
  }
  return {};
}

std::optional<std::string> extract_plain_text_body(const json& part) {
  if (is_plain_text_part(part)) return decode_part_data(part);
  const json* parts = json_member(part, "parts");
  if (parts == nullptr || !parts->is_array() || parts->empty()) return std::nullopt;
  // A direct text/plain child decides even when it does not decode.
  for (const json& child : *parts) {
    if (is_plain_text_part(child)) return decode_part_data(child);
  }
  for (const json& child : *parts) {
    if (auto text = extract_plain_text_body(child)) return text;
  }
  return std::nullopt;
}

std::string strip_angle_brackets(std::string_view text) {
  text = trim_unicode_space(text);
  while (text.starts_with('<')) text.remove_prefix(1);
  while (text.ends_with('>')) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> parse_message_id_list(std::string_view text) {
  std::vector<std::string> ids;
  for (const std::string& piece : split_text(text, is_unicode_white_space)) {
    std::string id = strip_angle_brackets(piece);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> split_address_list(std::string_view text) {
  return split_text(text, [](char32_t c) { return c == U','; });
}

std::vector<GoogleHelperOperation> gmail_helper_operations() {
  return {
      {"gmail.+triage",
       "Show unread inbox summary: sender, subject, date, snippet for each message. Use a Gmail search query to "
       "filter (default: is:unread).",
       helper_input_schema({{"query", "string"}, {"max_results", "integer"}}), triage},
      {"gmail.+read", "Read a message by ID and extract the readable body and main headers.",
       helper_input_schema({{"message_id", "string"}}, {"message_id"}), read},
      {"gmail.+send", "Send a plain-text email with optional from, cc, and bcc.",
       helper_input_schema({{"from", "string"},
                            {"to", "string"},
                            {"subject", "string"},
                            {"body", "string"},
                            {"cc", "string"},
                            {"bcc", "string"}},
                           {"to", "subject", "body"}),
       send},
      {"gmail.+reply", "Reply to a message and preserve threading headers automatically.",
       helper_input_schema({{"message_id", "string"}, {"body", "string"}}, {"message_id", "body"}), reply},
      {"gmail.+reply-all", "Reply to all recipients on a thread with optional recipient exclusions.",
       helper_input_schema(
           {{"message_id", "string"}, {"body", "string"}, {"cc", "string"}, {"bcc", "string"}, {"remove", "string"}},
           {"message_id", "body"}),
       reply_all},
      {"gmail.+forward", "Forward a Gmail message to new recipients.",
       helper_input_schema({{"message_id", "string"}, {"to", "string"}, {"body", "string"}}, {"message_id", "to"}),
       forward},
      {"gmail.+watch", "Poll for new Gmail messages over a bounded window.",
       helper_input_schema({{"query", "string"},
                            {"label_ids", "string"},
                            {"poll_interval_secs", "integer"},
                            {"timeout_secs", "integer"},
                            {"max_results", "integer"}}),
       run_gmail_watch},
  };
}

Task<std::optional<HelperOutcome>> run_gmail_helper(const GoogleHelperServices& services, std::string name,
                                                    json arguments) {
  co_return co_await run_helper_operation(gmail_helper_operations(), services, name, std::move(arguments));
}

}  // namespace tavrin::integrations::google
