// Outgoing messages as text: headers, answers' recipients and threading, quoted and forwarded blocks.
#include <gtest/gtest.h>

#include "integrations/google/gmail_compose.hpp"

namespace tavrin::integrations::google {
namespace {

GmailReplyContext answered() {
  return GmailReplyContext{.thread_id = "t1",
                           .message_id = "b@x",
                           .references = {"a@x", "b@x"},
                           .from = "Ann <ann@example.com>",
                           .reply_to = {},
                           .to = {"me@example.com", "Bob <BOB@Example.com>"},
                           .cc = {"bob@example.com"},
                           .subject = "Plans",
                           .date = "Tue, 4 Mar 2025",
                           .body = "first\r\nsecond\n"};
}

TEST(GmailCompose, NewMessageLinesAndCleanedHeaders) {
  EXPECT_EQ(compose_new_message("", "a@x", "s", "b", std::nullopt, std::nullopt),
            "From: \r\nTo: a@x\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nb");
  EXPECT_EQ(compose_new_message(std::nullopt, "a@x\r\nBcc: evil@x", "s", "line\n", "c@x", "d@x"),
            "To: a@x  Bcc: evil@x\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\nCc: c@x\r\nBcc: d@x\r\n\r\nline\n");
}

TEST(GmailCompose, Subjects) {
  const std::pair<const char*, const char*> replies[] = {
      {"RE: x", "RE: x"}, {"rE: x", "rE: x"}, {"Re:x", "Re: Re:x"}, {"", "Re: "}, {" Re: x", "Re:  Re: x"}, {"AW: x", "Re: AW: x"}};
  for (const auto& [subject, expected] : replies) EXPECT_EQ(reply_subject(subject), expected) << subject;
  const std::pair<const char*, const char*> forwards[] = {
      {"Fwd: x", "Fwd: x"}, {"FWD: x", "Fwd: FWD: x"}, {"Fwd:", "Fwd: Fwd:"}, {"Fw: x", "Fwd: Fw: x"}};
  for (const auto& [subject, expected] : forwards) EXPECT_EQ(forward_subject(subject), expected) << subject;
}

TEST(GmailCompose, ThreadingValues) {
  GmailReplyContext context = answered();
  EXPECT_EQ(in_reply_to_value(context), "<b@x>");
  EXPECT_EQ(build_references(context), "<a@x> <b@x>") << "the answered id is not repeated";
  context.message_id = "c@x";
  EXPECT_EQ(build_references(context), "<a@x> <b@x> <c@x>");
  context.message_id.clear();
  EXPECT_EQ(in_reply_to_value(context), "");
  EXPECT_EQ(build_references(context), "<a@x> <b@x>");
  context.references.clear();
  EXPECT_EQ(build_references(context), "");
  EXPECT_EQ(reply_recipient(context), "Ann <ann@example.com>");
  context.reply_to = {"list@x", "other@x"};
  EXPECT_EQ(reply_recipient(context), "list@x");
}

TEST(GmailCompose, QuotedBlock) {
  GmailReplyContext context = answered();
  EXPECT_EQ(build_quoted_block(context), "On Tue, 4 Mar 2025, Ann <ann@example.com>, wrote:\r\n> first\r\n> second");
  context.body = "a\n\nb\r";
  EXPECT_EQ(build_quoted_block(context), "On Tue, 4 Mar 2025, Ann <ann@example.com>, wrote:\r\n> a\r\n> \r\n> b\r");
  context.body.clear();
  EXPECT_EQ(build_quoted_block(context), "On Tue, 4 Mar 2025, Ann <ann@example.com>, wrote:");
}

TEST(GmailCompose, AddressKeysAndReplyAllRecipients) {
  EXPECT_EQ(address_key(" \"Bob\" <BOB@Example.com> "), "bob@example.com");
  EXPECT_EQ(address_key("\"bob@example.com\""), "bob@example.com");
  EXPECT_EQ(address_key("a <b> <C@x>"), "c@x") << "the last angle bracket counts";
  EXPECT_EQ(address_key("Bob bob@x"), "bob bob@x");

  const ReplyAllRecipients recipients =
      reply_all_recipients(answered(), "bob@example.com, new@x", "NEW@x, hidden@x", std::nullopt, "ME@example.com");
  EXPECT_EQ(recipients.to, (std::vector<std::string>{"Ann <ann@example.com>"}));
  EXPECT_EQ(recipients.cc, (std::vector<std::string>{"Bob <BOB@Example.com>", "new@x"}));
  EXPECT_EQ(recipients.bcc, (std::vector<std::string>{"hidden@x"}));

  GmailReplyContext own = answered();
  own.from = "me@example.com";
  EXPECT_TRUE(reply_all_recipients(own, std::nullopt, std::nullopt, std::nullopt, "me@example.com").to.empty());
  const ReplyAllRecipients removed =
      reply_all_recipients(answered(), std::nullopt, std::nullopt, " \"B\" <bob@EXAMPLE.com> ,", std::nullopt);
  EXPECT_EQ(removed.cc, (std::vector<std::string>{"me@example.com"})) << "every spelling of the removed key goes";
}

TEST(GmailCompose, AnswerAndForwardMessages) {
  const GmailReplyContext context = answered();
  EXPECT_EQ(compose_reply_message(context, "ok"),
            "To: Ann <ann@example.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <b@x>\r\nReferences: <a@x> <b@x>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nok\r\n\r\nOn Tue, 4 Mar 2025, Ann <ann@example.com>, wrote:\r\n"
            "> first\r\n> second");
  EXPECT_EQ(compose_reply_all_message(context, {.to = {"a@x", "b@x"}, .cc = {}, .bcc = {"c@x"}}, "ok"),
            "To: a@x, b@x\r\nSubject: Re: Plans\r\nIn-Reply-To: <b@x>\r\nReferences: <a@x> <b@x>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nBcc: c@x\r\n\r\nok\r\n\r\n" + build_quoted_block(context));
  const std::string block =
      "---------- Forwarded message ---------\r\nFrom: Ann <ann@example.com>\r\nDate: Tue, 4 Mar 2025\r\n"
      "Subject: Plans\r\nTo: me@example.com, Bob <BOB@Example.com>\r\nCc: bob@example.com\r\n\r\nfirst\r\nsecond\n";
  const std::string head = "To: z@x\r\nSubject: Fwd: Plans\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(compose_forward_message(context, "z@x", std::nullopt), head + block);
  EXPECT_EQ(compose_forward_message(context, "z@x", ""), head + "\r\n\r\n" + block);
  GmailReplyContext sparse;
  EXPECT_EQ(compose_forward_message(sparse, "z@x", "fyi"),
            "To: z@x\r\nSubject: Fwd: \r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfyi\r\n\r\n"
            "---------- Forwarded message ---------\r\nFrom: \r\nDate: \r\nSubject: \r\nTo: \r\n\r\n");
}

TEST(GmailCompose, RawEncodingIsPaddedUrlSafe) {
  EXPECT_EQ(encode_raw_message("a"), "YQ==");
  EXPECT_EQ(encode_raw_message("ab"), "YWI=");
  EXPECT_EQ(encode_raw_message("\xfb\xff"), "-_8=");
}

}  // namespace
}  // namespace tavrin::integrations::google
