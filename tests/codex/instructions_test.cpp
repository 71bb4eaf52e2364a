#include "codex/instructions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

using json = nlohmann::json;
using turn::InputItem;

InputItem text_item(std::string text) { return InputItem::make_text(std::move(text)); }
InputItem image_item(std::string path) { return InputItem::local_image(std::move(path)); }

const json kChat = json::parse(R"([
  {"role":"user","content":"hi"},
  {"role":"assistant","content":[{"type":"text","text":"hello"}]},
  {"role":"system","content":"be brief"},
  {"role":"user","content":"more"},
  {"role":"assistant","content":"trailing"}
])");

TEST(TurnInput, FullHistoryIsLabelledAndLastUserModeTakesTheNewMessage) {
  EXPECT_EQ(*select_turn_messages(kChat, true),
            std::vector{text_item("User: hi\n\nAssistant: hello\n\nUser: more\n\nAssistant: trailing")});
  EXPECT_EQ(*select_turn_messages(kChat, false), std::vector{text_item("more")});
  const json roles = json::parse(R"([{"content":"no role"},{"role":"tool","content":"tool says"}])");
  EXPECT_EQ(*select_turn_messages(roles, true), std::vector{text_item("User: no role\n\nUser: tool says")});
  EXPECT_EQ(*select_turn_messages(roles, false), std::vector{text_item("no role")}) << "a tool message is no user message";
  EXPECT_TRUE(select_turn_messages(json::object(), false)->empty());
}

TEST(TurnInput, AttachmentsBecomeNotesAndImages) {
  test::TempDir temp;
  const std::string staged = (temp.path() / "report.pdf").string();
  std::ofstream(staged) << "%PDF";
  const json partial = json::array({{{"role", "user"},
                                     {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                                              {{"type", "localFile"}, {"path", staged},
                                                               {"filename", "report.pdf"}, {"excerpt", "partial"}},
                                                              {{"type", "image"}, {"path", "/tmp/a.png"}},
                                                              {{"type", "image_url"}, {"url", "data:image/png;base64,xx"}},
                                                              {{"type", "localImage"}, {"path", 7}}})}}});
  auto items = select_turn_messages(partial, false);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2U);
  EXPECT_EQ((*items)[0], image_item("/tmp/a.png"));
  EXPECT_EQ((*items)[1].text,
            "look\n\n[Attached file: report.pdf]\nStaged local file: " + staged +
                "\nA partial excerpt is included; use the original for omitted content. Use tools to read or render "
                "this file; for scanned PDFs, inspect the pages with OCR or image tools. Do not infer its contents "
                "from the filename.");

  const json only_inline_image =
      json::array({{{"content", json::array({{{"type", "image"}, {"url", "data:image/png;base64,xx"}}})}}});
  auto nothing = build_turn_input(only_inline_image, false, std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "there is nothing to send in this turn");
  auto with_skill = build_turn_input(only_inline_image, false, SkillReference{"digest", "/skills/digest"});
  ASSERT_TRUE(with_skill);
  EXPECT_EQ(turn::input_item_json(with_skill->at(0)).dump(), R"({"type":"skill","name":"digest","path":"/skills/digest"})");
}

TEST(TurnInput, AttachmentFailures) {
  test::TempDir temp;
  const std::string folder = temp.path().string();
  const auto message = [](json part) {
    return json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}, part})}}});
  };
  const struct {
    json part;
    std::string error;
  } cases[] = {
      {{{"type", "file"}, {"data", "AAAA"}},
       "This attachment was sent as an unsupported inline file. Remove it and attach the file again before sending."},
      {{{"type", "localFile"}, {"path", folder}, {"filename", "f"}, {"excerpt", "full"}},
       "The attachment excerpt status is invalid"},
      {{{"type", "localFile"}, {"path", folder}, {"filename", "dir.txt"}},
       "Could not read attached file dir.txt. Attach it again before sending."},
      {{{"type", "localFile"}, {"path", "relative.txt"}, {"excerpt", {{"none", nullptr}}}},
       "Could not read attached file file. Please send the file again in this conversation."},
  };
  for (const auto& c : cases) {
    auto items = select_turn_messages(message(c.part), false);
    ASSERT_FALSE(items) << c.part.dump();
    EXPECT_EQ(items.error().message(), c.error);
  }
  // Attachments of earlier messages are never examined.
  json history = message({{"type", "file"}});
  history.push_back({{"role", "user"}, {"content", "new"}});
  EXPECT_TRUE(select_turn_messages(history, true));
}

TEST(TurnInput, RecallQueryNoticeAndRecordedUserTexts) {
  EXPECT_EQ(recall_query_text(std::string(" "), kChat), std::nullopt) << "a blank recall text wins";
  EXPECT_EQ(recall_query_text(std::string("topic"), kChat), "topic");
  EXPECT_EQ(recall_query_text(std::nullopt, kChat), "more");
  EXPECT_EQ(recall_query_text(std::nullopt, json::parse(R"([{"role":"user","content":"old"},{"content":"  "}])")),
            std::nullopt);

  json noticed = unattended_notice(kChat);
  ASSERT_EQ(noticed.size(), kChat.size() + 1);
  EXPECT_EQ(noticed[0]["role"], "system");
  EXPECT_TRUE(noticed[0]["content"].get<std::string>().starts_with("This run is unattended: no one can approve"));

  const json items = json::parse(R"([
    {"type":"userMessage","content":[{"type":"text","text":"<current_time>x</current_time>"},
                                     {"type":"text","text":"[Tavrin recall]\n- a"},
                                     {"type":"text","text":" question "},{"type":"image","text":"no"},
                                     {"type":"text","text":"  "},{"type":"text","text":5}]},
    {"type":"agentMessage","content":[{"type":"text","text":"no"}]},
    {"type":"userMessage","content":[{"type":"text","text":"second"}]}])");
  EXPECT_EQ(user_item_texts(items), (std::vector<std::string>{" question ", "second"}));

  const std::string line = current_time_line(real_clock());
  EXPECT_TRUE(line.starts_with("<current_time>") && line.ends_with("</current_time>"));
  EXPECT_EQ(line.size(), std::string("<current_time>2025-03-01 14:05:09 +01:00</current_time>").size());
}

TEST(DeveloperInstructions, SectionsAndGoogleStatuses) {
  const std::string token_base =
      R"({"refresh_token":"r","access_token":"a","expires_at":1,"email":"e","client_id":"c","client_secret":"s")";
  const auto stored = [](std::string text) { return Result<std::optional<std::string>>(std::move(text)); };
  EXPECT_EQ(google_token_status("gmail", stored(token_base + R"(,"granted_scopes":"openid https://www.googleapis.com/auth/calendar"})")),
            GoogleServiceStatus::permission_missing);
  EXPECT_EQ(google_token_status("calendar", stored(token_base + R"(,"granted_scopes":"openid https://www.googleapis.com/auth/calendar"})")),
            GoogleServiceStatus::configured);
  EXPECT_EQ(google_token_status("drive", stored(token_base + "}")), GoogleServiceStatus::scopes_unverified);
  EXPECT_EQ(google_token_status("drive", stored("{")), GoogleServiceStatus::unknown);
  EXPECT_EQ(google_token_status("drive", Result<std::optional<std::string>>(std::nullopt)),
            GoogleServiceStatus::not_configured);

  const std::string guidance = google_guidance({GoogleServiceStatus::permission_missing,
                                                GoogleServiceStatus::not_configured, GoogleServiceStatus::unknown});
  EXPECT_TRUE(guidance.starts_with(
      "GOOGLE INTEGRATIONS IN TAVRIN\nCurrent local configuration for this run: "
      R"({"calendar":"not_configured","drive":"unknown","gmail":"permission_missing"})"
      "\n\npermission_missing means"));

  const std::string plain = build_developer_instructions(json::array({{{"role", "user"}, {"content", "x"}}}), "", false);
  EXPECT_TRUE(plain.starts_with("## Integrations\n### Integration requests in Tavrin"));
  EXPECT_EQ(plain.find("## App-provided turn guidance"), std::string::npos);
  EXPECT_EQ(plain.find("## Google integrations"), std::string::npos);

  const std::string full = build_developer_instructions(unattended_notice(kChat), guidance, true, {"Linear", "Rerod"});
  const auto at = [&](std::string_view part) { return full.find(part); };
  EXPECT_EQ(at("## Computer use\nFor live desktop UI tasks"), 0U);
  EXPECT_LT(at("## Computer use"), at("## Integrations\n"));
  EXPECT_LT(at("## Integrations\n"), at("## Google integrations\nGOOGLE INTEGRATIONS IN TAVRIN"));
  EXPECT_NE(at("Settings > Integrations: Linear, Rerod."), std::string::npos);
  EXPECT_LT(at("## App-provided turn guidance\nThis run is unattended"), at("## App-provided turn guidance\nbe brief"));
}

}  // namespace
}  // namespace tavrin::codex
