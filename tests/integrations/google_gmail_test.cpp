// Reading the mailbox and the seven Gmail operations, over a scripted stand-in of the API executor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "google_helper_fakes.hpp"
#include "integrations/google/gmail.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;
using namespace test_support;


std::string b64(std::string_view text) { return base64url_encode(byte_view(text), true); }

json text_part(std::string_view type, std::string data) {
  return json{{"mimeType", type}, {"body", json{{"data", std::move(data)}}}};
}

json headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  json out = json::array();
  for (const auto& [name, value] : pairs) out.push_back(json{{"name", name}, {"value", value}});
  return out;
}

// A message whose answer has every field the reading operations use.
json full_message() {
  json payload = text_part("multipart/alternative", "");
  payload.erase("body");
  payload["headers"] = headers({{"From", "Ann <ann@example.com>"},
                                {"To", "me@example.com,  , \"Doe, Jo\" <jo@example.com>"},
                                {"To", "second@example.com"},
                                {"message-id", "<lower@x>"},
                                {"Message-ID", "  <id-3@x>  "},
                                {"References", "<id-1@x>\r\n <id-2@x>"},
                                {"Subject", "Plans"},
                                {"Date", "Tue, 4 Mar 2025 10:00:00 +0000"}});
  payload["parts"] = json::array({text_part("text/plain", b64("Line one\r\nLine two\n")), text_part("text/html", b64("<p>x</p>"))});
  return json{{"id", "m1"}, {"threadId", "t1"}, {"snippet", "Line one"}, {"payload", std::move(payload)}};
}

struct Gmail {
  RecordingGoogle google;
  GoogleHelperServices services{.call_google_method = google.caller()};
  std::optional<Result<json>> run(std::string name, json arguments) {
    return test_support::run_helper(run_gmail_helper, services, std::move(name), std::move(arguments));
  }
};

TEST(GmailReading, ListingParametersAndIds) {
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> labels;
    json params;
  } cases[] = {
      {std::nullopt, std::nullopt, json{{"userId", "me"}, {"maxResults", 7}, {"q", "is:unread"}}},
      {"", std::nullopt, json{{"userId", "me"}, {"maxResults", 7}, {"q", ""}}},
      {"from:ann", " L1 ,, L2 ", json{{"userId", "me"}, {"maxResults", 7}, {"q", "from:ann"}, {"labelIds", {"L1", "L2"}}}},
      {std::nullopt, " , ,", json{{"userId", "me"}, {"maxResults", 7}, {"q", "is:unread"}}},
  };
  for (const Case& c : cases) {
    RecordingGoogle google;
    google.answer(kMessagesList, json::parse(R"({"messages":[{"id":"a"},{"id":5},{"threadId":"t"},{"id":"b"}],"nextPageToken":"n"})"));
    auto ids = run_current_thread(list_gmail_message_ids(google.caller(), c.query, 7, c.labels));
    ASSERT_TRUE(ids) << ids.error().what();
    EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(google.calls.size(), 1u) << "one page only, the next page token is not followed";
    EXPECT_EQ(google.calls[0]["arguments"], json({{"params", c.params}})) << c.query.value_or("(none)");
  }
  RecordingGoogle empty;
  empty.answer(kMessagesList, json{{"resultSizeEstimate", 0}});
  EXPECT_EQ(run_current_thread(list_gmail_message_ids(empty.caller(), std::nullopt, 1, std::nullopt)).value(),
            std::vector<std::string>{});
  RecordingGoogle failing;
  EXPECT_EQ(run_current_thread(list_gmail_message_ids(failing.caller(), std::nullopt, 1, std::nullopt)).error().what(),
            std::string("unscripted ") + kMessagesList);
}

TEST(GmailReading, SummaryAndReplyContextFromOneMessage) {
  RecordingGoogle google;
  google.answer(kMessagesGet, full_message());
  auto summary = run_current_thread(fetch_gmail_message_summary(google.caller(), "asked"));
  ASSERT_TRUE(summary) << summary.error().what();
  EXPECT_EQ(summary->dump(),
            R"({"date":"Tue, 4 Mar 2025 10:00:00 +0000","from":"Ann <ann@example.com>","id":"asked","snippet":"Line one",)"
            R"("subject":"Plans","threadId":"t1"})");
  EXPECT_EQ(google.calls[0]["arguments"],
            json::parse(R"({"params":{"userId":"me","id":"asked","format":"metadata","metadataHeaders":["From","Subject","Date"]}})"));

  auto context = run_current_thread(fetch_gmail_reply_context(google.caller(), "m1"));
  ASSERT_TRUE(context) << context.error().what();
  EXPECT_EQ(google.calls[1]["arguments"], json::parse(R"({"params":{"userId":"me","id":"m1","format":"full"}})"));
  EXPECT_EQ(context->thread_id, "t1");
  EXPECT_EQ(context->message_id, "id-3@x") << "the exact name wins over one in other letter case";
  EXPECT_EQ(context->references, (std::vector<std::string>{"id-1@x", "id-2@x"}));
  EXPECT_EQ(context->to, (std::vector<std::string>{"me@example.com", "\"Doe", "Jo\" <jo@example.com>"}))
      << "the first To header only, split at every comma";
  EXPECT_TRUE(context->reply_to.empty());
  EXPECT_TRUE(context->cc.empty());
  EXPECT_EQ(context->body, "Line one\r\nLine two\n");

  RecordingGoogle bare;
  bare.answer(kMessagesGet, json{{"payload", json{{"mimeType", "text/html"}, {"body", json{{"data", b64("<b>x</b>")}}}}}});
  EXPECT_EQ(run_current_thread(fetch_gmail_message_summary(bare.caller(), "x"))->dump(),
            R"({"date":"","from":"","id":"x","snippet":null,"subject":"","threadId":null})");
  auto html_only = run_current_thread(fetch_gmail_reply_context(bare.caller(), "x"));
  EXPECT_EQ(html_only->body, "");
  EXPECT_EQ(html_only->message_id, "");
}

TEST(GmailReading, PlainTextBodySearch) {
  const json alternative = json{{"mimeType", "multipart/alternative"},
                                {"parts", {text_part("text/html", b64("<p>h</p>")), text_part("text/plain", b64("plain"))}}};
  struct Case {
    const char* label;
    json part;
    std::optional<std::string> body;
  } cases[] = {
      {"text/plain child of an alternative", alternative, "plain"},
      {"second pass into a nested alternative",
       json{{"mimeType", "multipart/mixed"}, {"parts", {text_part("application/pdf", b64("%PDF")), alternative}}}, "plain"},
      {"html only", text_part("text/html", b64("<p>h</p>")), std::nullopt},
      {"the part itself", text_part("text/plain", b64("self")), "self"},
      {"unpadded data", text_part("text/plain", "cGxhaW4"), std::nullopt},
      {"not UTF-8", text_part("text/plain", b64("\xff\xfe")), std::nullopt},
      {"standard alphabet", text_part("text/plain", "+/8="), std::nullopt},
      {"a failing first child ends the search",
       json{{"mimeType", "multipart/mixed"}, {"parts", {text_part("text/plain", "!!"), text_part("text/plain", b64("later"))}}},
       std::nullopt},
      {"empty data is a body", text_part("text/plain", ""), ""},
      {"type in other case", text_part("Text/Plain", b64("x")), std::nullopt},
      {"empty parts", json{{"mimeType", "multipart/mixed"}, {"parts", json::array()}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_plain_text_body(c.part), c.body) << c.label;
}

TEST(GmailReading, IdAndAddressLists) {
  EXPECT_EQ(strip_angle_brackets(" \t<<a@b>> "), "a@b");
  EXPECT_EQ(strip_angle_brackets("<>"), "");
  EXPECT_EQ(parse_message_id_list("<a@x>\r\n\t<b@x> <> c@x"), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  EXPECT_EQ(split_address_list(" a@x ,,\u00a0b@x\u00a0, "), (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(split_address_list("a\xC3,b@x"), (std::vector<std::string>{"a\xC3", "b@x"}))
      << "a broken character does not swallow the comma after it";
  const json listed = headers({{"To", "x"}, {"To", "y"}});
  EXPECT_EQ(gmail_header_value(&listed, "To"), "x");
  EXPECT_EQ(gmail_header_value(&listed, "to"), "");
  EXPECT_EQ(gmail_header_value(nullptr, "To"), "");
}

TEST(GmailHelpers, DeclinesOtherNamesWithoutCalling) {
  Gmail gmail;
  for (const char* name : {"gmail.+Read", "gmail.+read2", "gmail.read", "calendar.+agenda", ""}) {
    EXPECT_FALSE(gmail.run(name, json{{"message_id", "m1"}})) << name;
  }
  EXPECT_TRUE(gmail.google.calls.empty());
  std::vector<std::string> names;
  for (const GoogleHelperOperation& operation : gmail_helper_operations()) names.push_back(operation.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gmail.+triage", "gmail.+read", "gmail.+send", "gmail.+reply",
                                             "gmail.+reply-all", "gmail.+forward", "gmail.+watch"}));
}

TEST(GmailHelpers, RequiredMembersInTheirCheckOrder) {
  struct Case {
    const char* name;
    json arguments;
    const char* missing;
  } cases[] = {
      {"gmail.+send", json::object(), "to"},
      {"gmail.+send", json{{"to", 5}, {"subject", "s"}, {"body", "b"}}, "to"},
      {"gmail.+send", json{{"to", "a@x"}, {"body", "b"}}, "subject"},
      {"gmail.+read", json::array({"m1"}), "message_id"},
      {"gmail.+reply", json{{"message_id", "m1"}}, "body"},
      {"gmail.+reply-all", json{{"body", "b"}}, "message_id"},
      {"gmail.+forward", json{{"message_id", "m1"}, {"body", "b"}}, "to"},
  };
  for (const Case& c : cases) {
    Gmail gmail;
    auto outcome = gmail.run(c.name, c.arguments);
    ASSERT_TRUE(outcome && !*outcome) << c.name;
    EXPECT_EQ(outcome->error().what(), std::string("Missing required parameter: ") + c.missing) << c.name;
    EXPECT_TRUE(gmail.google.calls.empty()) << c.name;
  }
}

TEST(GmailHelpers, TriageCountsAndDroppedSummaries) {
  struct Case {
    const char* arguments;
    int listed;
  } cases[] = {{"{}", 20}, {R"({"max_results":75})", 50}, {R"({"max_results":2.5})", 20}, {R"({"max_results":-1})", 20},
               {R"({"max_results":"5"})", 20}, {R"({"max_results":0})", 0}, {R"([1])", 20}};
  for (const Case& c : cases) {
    Gmail gmail;
    gmail.google.answer(kMessagesList, json::object());
    auto outcome = gmail.run("gmail.+triage", json::parse(c.arguments));
    ASSERT_TRUE(outcome && *outcome) << c.arguments;
    EXPECT_EQ(**outcome, json::parse(R"({"count":0,"messages":[]})")) << c.arguments;
    ASSERT_EQ(gmail.google.calls.size(), 1u) << "no summary call for an empty listing";
    EXPECT_EQ(gmail.google.calls[0]["arguments"]["params"]["maxResults"], c.listed) << c.arguments;
  }

  Gmail gmail;
  gmail.google.answer(kMessagesList, json::parse(R"({"messages":[{"id":"a"},{"id":"b"},{"id":"c"}]})"));
  gmail.google.answers[kMessagesGet] = [](const json& arguments) -> Result<json> {
    const std::string id = arguments["params"]["id"];
    if (id == "b") return fail("Google API error 404: Not Found");
    return json{{"threadId", "t-" + id}, {"snippet", id}};
  };
  auto outcome = gmail.run("gmail.+triage", json{{"query", "in:inbox"}});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((**outcome)["count"], 2);
  EXPECT_EQ((**outcome)["messages"][0]["id"], "a");
  EXPECT_EQ((**outcome)["messages"][1]["id"], "c");
  EXPECT_EQ(gmail.google.calls[0]["arguments"]["params"]["q"], "in:inbox");
}

TEST(GmailHelpers, ReadAnswersEveryMember) {
  Gmail gmail;
  gmail.google.answer(kMessagesGet, full_message());
  auto outcome = gmail.run("gmail.+read", json{{"message_id", "m1"}});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, json({{"id", "m1"},
                             {"threadId", "t1"},
                             {"from", "Ann <ann@example.com>"},
                             {"to", "me@example.com, \"Doe, Jo\" <jo@example.com>"},
                             {"cc", ""},
                             {"subject", "Plans"},
                             {"date", "Tue, 4 Mar 2025 10:00:00 +0000"},
                             {"body", "Line one\r\nLine two\n"},
                             {"references", {"id-1@x", "id-2@x"}}}));
  Gmail bare;
  bare.google.answer(kMessagesGet, json::object());
  EXPECT_EQ((*bare.run("gmail.+read", json{{"message_id", "z"}}))->dump(),
            R"({"body":"","cc":"","date":"","from":"","id":"z","references":[],"subject":"","threadId":"","to":""})");
}

std::string sent_message(const RecordingGoogle& google) {
  const auto sends = google.arguments_of(kMessagesSend);
  EXPECT_EQ(sends.size(), 1u);
  if (sends.empty()) return {};
  EXPECT_EQ(sends[0]["params"], json({{"userId", "me"}}));
  auto raw = base64url_decode(sends[0]["json"]["raw"].get<std::string>(), Base64Padding::required);
  EXPECT_TRUE(raw);
  return raw ? std::string(char_view(*raw)) : std::string();
}

TEST(GmailHelpers, SendPostsTheRawMessageAndReturnsTheAnswer) {
  Gmail gmail;
  gmail.google.answer(kMessagesSend, json{{"id", "s1"}, {"labelIds", {"SENT"}}});
  auto outcome = gmail.run("gmail.+send", json{{"to", "bob@example.com"}, {"subject", "Hi"}, {"body", "Hello"}});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, json({{"id", "s1"}, {"labelIds", {"SENT"}}}));
  EXPECT_EQ(gmail.google.calls[0]["arguments"]["json"].dump(),
            R"({"raw":"VG86IGJvYkBleGFtcGxlLmNvbQ0KU3ViamVjdDogSGkNCkNvbnRlbnQtVHlwZTogdGV4dC9wbGFpbjsgY2hhcnNldD11dGYtOA0KDQpIZWxsbw=="})");

  Gmail with_cc;
  with_cc.google.answer(kMessagesSend, json::object());
  ASSERT_TRUE(*with_cc.run("gmail.+send", json{{"to", "a@x"}, {"subject", "s"}, {"body", "b"}, {"cc", ""}, {"bcc", 3}}));
  EXPECT_EQ(sent_message(with_cc.google), "To: a@x\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\nCc: \r\n\r\nb");
}

TEST(GmailHelpers, AnswersKeepTheThreadAndForwardsStartOne) {
  Gmail gmail;
  json message = full_message();
  message["threadId"] = "";
  gmail.google.answer(kMessagesGet, message);
  gmail.google.answer(kMessagesSend, json{{"id", "s"}});
  gmail.google.answer(kProfileGet, json{{"emailAddress", "me@example.com"}});
  ASSERT_TRUE(*gmail.run("gmail.+reply", json{{"message_id", "m1"}, {"body", "ok"}}));
  ASSERT_TRUE(*gmail.run("gmail.+reply-all", json{{"message_id", "m1"}, {"body", "ok"}}));
  ASSERT_TRUE(*gmail.run("gmail.+forward", json{{"message_id", "m1"}, {"to", "z@x"}}));
  const auto sends = gmail.google.arguments_of(kMessagesSend);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0]["json"]["threadId"], "") << "an empty thread id is still sent";
  EXPECT_EQ(sends[1]["json"]["threadId"], "");
  EXPECT_FALSE(sends[2]["json"].contains("threadId"));
  auto reply_all = base64url_decode(sends[1]["json"]["raw"].get<std::string>(), Base64Padding::required);
  const std::string text(char_view(*reply_all));
  EXPECT_TRUE(text.starts_with("To: Ann <ann@example.com>\r\n")) << text;
  EXPECT_NE(text.find("\r\nCc: \"Doe, Jo\" <jo@example.com>\r\n"), std::string::npos) << "own address left out: " << text;
}

TEST(GmailHelpers, ReplyAllWithoutProfileOrWithoutRecipients) {
  Gmail gmail;
  gmail.google.answer(kMessagesGet, full_message());
  gmail.google.answer(kMessagesSend, json{{"id", "s"}});
  ASSERT_TRUE(*gmail.run("gmail.+reply-all", json{{"message_id", "m1"}, {"body", "ok"}}))
      << "a failing profile read is no error";
  EXPECT_NE(sent_message(gmail.google).find("Cc: me@example.com, "), std::string::npos);

  Gmail nobody;
  nobody.google.answer(kMessagesGet, full_message());
  nobody.google.answer(kProfileGet, json{{"emailAddress", 7}});
  auto outcome = nobody.run("gmail.+reply-all", json{{"message_id", "m1"}, {"body", "ok"}, {"remove", "\"A\" <ANN@example.com>"}});
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().what(), "No To recipient remains after exclusions");
  EXPECT_TRUE(nobody.google.arguments_of(kMessagesSend).empty());
}

TEST(GmailHelpers, ReadingErrorsPassUnchanged) {
  Gmail gmail;
  gmail.google.answers[kMessagesGet] = [](const json&) -> Result<json> { return fail("gmail is not connected"); };
  for (const char* name : {"gmail.+read", "gmail.+reply", "gmail.+forward"}) {
    auto outcome = gmail.run(name, json{{"message_id", "m"}, {"body", "b"}, {"to", "t"}});
    ASSERT_TRUE(outcome && !*outcome) << name;
    EXPECT_EQ(outcome->error().what(), "gmail is not connected") << name;
  }
  EXPECT_TRUE(gmail.google.arguments_of(kMessagesSend).empty());
}

}  // namespace
}  // namespace tavrin::integrations::google
