// Gmail for the agent: reading the mailbox ("me", through users.messages list and get) into message ids,
// small summaries and the full record of one message, the parsing those share (headers, the plain-text
// body, message-id and address lists), and the seven named operations `gmail.+triage`, `+read`, `+send`,
// `+reply`, `+reply-all`, `+forward` and `+watch`.
//
//   auto outcome = co_await run_gmail_helper(services, "gmail.+read", {{"message_id", "18c2"}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/google/helper_operations.hpp"

namespace tavrin::integrations::google {

// One message prepared for reading and answering. Ids are bare (no angle brackets); address entries keep
// the spelling they were written in; missing headers are empty.
struct GmailReplyContext {
  std::string thread_id;
  std::string message_id;
  std::vector<std::string> references;
  std::string from;
  std::vector<std::string> reply_to;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string date;
  std::string body;  // the text/plain body, else Gmail's snippet
};

// One users.messages.list page: ids in the answer's order. Without a query the search is "is:unread";
// `label_ids` is a comma-separated list.
Task<Result<std::vector<std::string>>> list_gmail_message_ids(const CallGoogleMethod& call,
                                                              std::optional<std::string> query,
                                                              std::uint32_t max_results,
                                                              std::optional<std::string> label_ids);
// {"date", "from", "id", "snippet", "subject", "threadId"} from the message's metadata.
Task<Result<nlohmann::json>> fetch_gmail_message_summary(const CallGoogleMethod& call, std::string id);
Task<Result<GmailReplyContext>> fetch_gmail_reply_context(const CallGoogleMethod& call, std::string id);

// The value of the first header of exactly that name (letter case counts); empty when there is none.
std::string gmail_header_value(const nlohmann::json* headers, std::string_view name);
// The first text/plain part's text (the part itself, then its direct children, then depth first); none
// when no part qualifies or the chosen one does not decode (strict padded base64url, then UTF-8).
std::optional<std::string> extract_plain_text_body(const nlohmann::json& part);
std::string strip_angle_brackets(std::string_view text);
std::vector<std::string> parse_message_id_list(std::string_view text);
// At every comma (quoted display names too), trimmed, empty entries dropped.
std::vector<std::string> split_address_list(std::string_view text);

// The seven operations, in the catalogue's order.
std::vector<GoogleHelperOperation> gmail_helper_operations();
// None when `name` is not one of them.
Task<std::optional<HelperOutcome>> run_gmail_helper(const GoogleHelperServices& services, std::string name,
                                                    nlohmann::json arguments);

}  // namespace tavrin::integrations::google
