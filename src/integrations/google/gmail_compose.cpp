#include "integrations/google/gmail_compose.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/pieces.hpp"
#include "core/text.hpp"

namespace tavrin::integrations::google {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kPlainText = "Content-Type: text/plain; charset=utf-8";

void header_line(std::string& out, std::string_view prefix, std::string_view value) {
  out += prefix;
  out += clean_header_value(value);
  out += kCrlf;
}

// The answer's body, an empty line, then the quoted original.
std::string answer_body(const GmailReplyContext& context, std::string_view body) {
  std::string out(body);
  out += kCrlf;
  out += kCrlf;
  out += build_quoted_block(context);
  return out;
}

// The To, Subject and threading lines every answer opens with.
std::string answer_headers(const GmailReplyContext& context, std::string_view to) {
  std::string out;
  header_line(out, "To: ", to);
  header_line(out, "Subject: ", reply_subject(context.subject));
  header_line(out, "In-Reply-To: ", in_reply_to_value(context));
  header_line(out, "References: ", build_references(context));
  out += kPlainText;
  out += kCrlf;
  return out;
}

}  // namespace

std::string join_addresses(const std::vector<std::string>& entries) { return join_pieces(entries, ", "); }

std::string clean_header_value(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string reply_subject(std::string_view subject) {
  if (subject.size() >= 4 && ascii_lower(subject.substr(0, 4)) == "re: ") return std::string(subject);
  return "Re: " + std::string(subject);
}

std::string forward_subject(std::string_view subject) {
  if (subject.starts_with("Fwd: ")) return std::string(subject);
  return "Fwd: " + std::string(subject);
}

std::string reply_recipient(const GmailReplyContext& context) {
  return context.reply_to.empty() ? context.from : context.reply_to.front();
}

std::string in_reply_to_value(const GmailReplyContext& context) {
  return context.message_id.empty() ? std::string() : "<" + context.message_id + ">";
}

std::string build_references(const GmailReplyContext& context) {
  std::vector<std::string> ids = context.references;
  if (!context.message_id.empty() && std::find(ids.begin(), ids.end(), context.message_id) == ids.end())
    ids.push_back(context.message_id);
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ' ';
    out += "<" + id + ">";
  }
  return out;
}

std::string build_quoted_block(const GmailReplyContext& context) {
  std::string out = "On " + context.date + ", " + context.from + ", wrote:";
  std::string_view rest = context.body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += kCrlf;
    out += "> ";
    out += line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string address_key(std::string_view address) {
  std::string_view text = trim_unicode_space(address);
  const std::size_t open = text.rfind('<');
  if (open != std::string_view::npos) {
    const std::size_t close = text.find('>', open);
    if (close != std::string_view::npos) return ascii_lower(trim_unicode_space(text.substr(open + 1, close - open - 1)));
  }
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return ascii_lower(text);
}

void push_unique_address(std::vector<std::string>& list, std::string address) {
  const std::string key = address_key(address);
  for (const std::string& entry : list) {
    if (address_key(entry) == key) return;
  }
  list.push_back(std::move(address));
}

ReplyAllRecipients reply_all_recipients(const GmailReplyContext& context, const std::optional<std::string>& cc,
                                        const std::optional<std::string>& bcc,
                                        const std::optional<std::string>& remove,
                                        const std::optional<std::string>& own_address) {
  std::unordered_set<std::string> excluded;
  if (own_address) excluded.insert(address_key(*own_address));
  if (remove) {
    for (const std::string& entry : split_address_list(*remove)) excluded.insert(address_key(entry));
  }
  auto listed_in = [](const std::vector<std::string>& list, const std::string& key) {
    for (const std::string& entry : list) {
      if (address_key(entry) == key) return true;
    }
    return false;
  };
  ReplyAllRecipients recipients;
  const std::vector<std::string> to_candidates = context.reply_to.empty() ? std::vector{context.from} : context.reply_to;
  for (const std::string& candidate : to_candidates) {
    if (!excluded.contains(address_key(candidate))) push_unique_address(recipients.to, candidate);
  }
  std::vector<std::string> cc_candidates = context.to;
  cc_candidates.insert(cc_candidates.end(), context.cc.begin(), context.cc.end());
  if (cc) {
    for (std::string& entry : split_address_list(*cc)) cc_candidates.push_back(std::move(entry));
  }
  for (const std::string& candidate : cc_candidates) {
    const std::string key = address_key(candidate);
    if (!excluded.contains(key) && !listed_in(recipients.to, key)) push_unique_address(recipients.cc, candidate);
  }
  if (bcc) {
    for (const std::string& candidate : split_address_list(*bcc)) {
      const std::string key = address_key(candidate);
      if (!excluded.contains(key) && !listed_in(recipients.to, key) && !listed_in(recipients.cc, key))
        push_unique_address(recipients.bcc, candidate);
    }
  }
  return recipients;
}

std::string compose_new_message(const std::optional<std::string>& from, std::string_view to, std::string_view subject,
                                std::string_view body, const std::optional<std::string>& cc,
                                const std::optional<std::string>& bcc) {
  std::string out;
  if (from) header_line(out, "From: ", *from);
  header_line(out, "To: ", to);
  header_line(out, "Subject: ", subject);
  out += kPlainText;
  out += kCrlf;
  if (cc) header_line(out, "Cc: ", *cc);
  if (bcc) header_line(out, "Bcc: ", *bcc);
  out += kCrlf;
  out += body;
  return out;
}

std::string compose_reply_message(const GmailReplyContext& context, std::string_view body) {
  std::string out = answer_headers(context, reply_recipient(context));
  out += kCrlf;
  out += answer_body(context, body);
  return out;
}

std::string compose_reply_all_message(const GmailReplyContext& context, const ReplyAllRecipients& recipients,
                                      std::string_view body) {
  std::string out = answer_headers(context, join_addresses(recipients.to));
  if (!recipients.cc.empty()) header_line(out, "Cc: ", join_addresses(recipients.cc));
  if (!recipients.bcc.empty()) header_line(out, "Bcc: ", join_addresses(recipients.bcc));
  out += kCrlf;
  out += answer_body(context, body);
  return out;
}

std::string compose_forward_message(const GmailReplyContext& context, std::string_view to,
                                    const std::optional<std::string>& body) {
  std::string out;
  header_line(out, "To: ", to);
  header_line(out, "Subject: ", forward_subject(context.subject));
  out += kPlainText;
  out += kCrlf;
  out += kCrlf;
  if (body) {
    out += *body;
    out += kCrlf;
    out += kCrlf;
  }
  // The forwarded block is body text: it is not cleaned like a header.
  out += "---------- Forwarded message ---------\r\n";
  out += "From: " + context.from + "\r\n";
  out += "Date: " + context.date + "\r\n";
  out += "Subject: " + context.subject + "\r\n";
  out += "To: " + join_addresses(context.to) + "\r\n";
  if (!context.cc.empty()) out += "Cc: " + join_addresses(context.cc) + "\r\n";
  out += kCrlf;
  out += context.body;
  return out;
}

std::string encode_raw_message(std::string_view message) { return base64url_encode(byte_view(message), true); }

}  // namespace tavrin::integrations::google
