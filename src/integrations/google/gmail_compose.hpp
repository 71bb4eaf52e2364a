// Outgoing Gmail messages as RFC 5322 plain text (a new message, a reply, a reply to all, a forward), the
// recipients, subject and threading headers an answer takes from the answered message, and the base64url
// "raw" form users.messages.send takes. Pure text work: nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/google/gmail.hpp"

namespace tavrin::integrations::google {

struct ReplyAllRecipients {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
};

// The entries joined with ", ".
std::string join_addresses(const std::vector<std::string>& entries);
// CR and LF become spaces, so a header value stays one line.
std::string clean_header_value(std::string_view text);
std::string reply_subject(std::string_view subject);
std::string forward_subject(std::string_view subject);
std::string reply_recipient(const GmailReplyContext& context);
std::string in_reply_to_value(const GmailReplyContext& context);
std::string build_references(const GmailReplyContext& context);
std::string build_quoted_block(const GmailReplyContext& context);
// The comparison form of an address: the part in angle brackets, else the text without surrounding
// quotes; ASCII lower-cased.
std::string address_key(std::string_view address);
void push_unique_address(std::vector<std::string>& list, std::string address);
ReplyAllRecipients reply_all_recipients(const GmailReplyContext& context, const std::optional<std::string>& cc,
                                        const std::optional<std::string>& bcc,
                                        const std::optional<std::string>& remove,
                                        const std::optional<std::string>& own_address);

std::string compose_new_message(const std::optional<std::string>& from, std::string_view to, std::string_view subject,
                                std::string_view body, const std::optional<std::string>& cc,
                                const std::optional<std::string>& bcc);
std::string compose_reply_message(const GmailReplyContext& context, std::string_view body);
std::string compose_reply_all_message(const GmailReplyContext& context, const ReplyAllRecipients& recipients,
                                      std::string_view body);
std::string compose_forward_message(const GmailReplyContext& context, std::string_view to,
                                    const std::optional<std::string>& body);
// Padded base64url, no line breaks.
std::string encode_raw_message(std::string_view message);

}  // namespace tavrin::integrations::google
