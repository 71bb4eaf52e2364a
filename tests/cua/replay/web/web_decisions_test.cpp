// Which web steps go through the page and as which action, how uploads are recognised and their files
// named, and the recorded page's origin.
#include <gtest/gtest.h>

#include "cua/replay/web/web_decisions.hpp"

namespace tavrin::cua::replay {
namespace {

ReplayStep web(std::string action, std::string css, StepKind kind = StepKind::deterministic) {
  return ReplayStep{.action_type = std::move(action), .app = "chrome",
                    .selector = ElementSelector{.dom = DomSelector{.css = std::move(css)}}, .kind = kind};
}

TEST(WebDecisions, OnlyPlainStepsAndAgentOptionsOrUploadsAreDrivable) {
  ReplayStep option = web("click", "li", StepKind::agent);
  option.selector->dom->role = "option";
  ReplayStep promoted_option = option;
  promoted_option.promoted_from = StepKind::deterministic;
  ReplayStep edited = web("click", "#save");
  edited.instruction_edited = true;
  struct Case {
    const char* name;
    ReplayStep step;
    bool drivable;
  };
  const Case cases[] = {
      {"plain click", web("click", "#save"), true},
      {"agent option", option, true},
      {"promoted option", promoted_option, false},
      {"agent click elsewhere", web("click", "#save", StepKind::agent), false},
      {"agent upload", web("type", "input[type=file]", StepKind::agent), true},
      {"agent attach", web("attach", "#f", StepKind::agent), true},
      {"edited instruction", edited, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dom_drivable(c.step), c.drivable) << c.name;
}

TEST(WebDecisions, ActionsByStepType) {
  std::vector<std::pair<std::string, bool>> asked;
  const UploadResolver resolve = [&](std::string_view text, bool fakepath) -> std::optional<std::string> {
    asked.emplace_back(std::string(text), fakepath);
    if (text.find("missing") != std::string_view::npos) return std::nullopt;
    return "/home/u/Documents/report.pdf";
  };
  ReplayStep typed = web("type", "#q");
  typed.submit = true;
  EXPECT_EQ(dom_action_for_step(typed, "hello", resolve), PageAction(Type{.text = "hello", .submit = true}));
  EXPECT_EQ(dom_action_for_step(web("click", "#b"), "", resolve), PageAction(Click{}));
  EXPECT_EQ(dom_action_for_step(web("add_row", "#t"), "", resolve), PageAction(AddRow{}));
  ReplayStep key = web("key_press", "#q");
  EXPECT_EQ(dom_action_for_step(key, "", resolve), std::nullopt);
  key.key_name = "Enter";
  EXPECT_EQ(dom_action_for_step(key, "", resolve), PageAction(Key{.key = "Enter"}));
  EXPECT_EQ(dom_action_for_step(web("navigate", "#q"), "", resolve), std::nullopt);

  // Typing into a file input is an upload searched for by name, whatever the path says.
  const PageAction files = SetFiles{.paths = {"/home/u/Documents/report.pdf"}};
  EXPECT_EQ(dom_action_for_step(web("type", R"(INPUT[ type = 'File' ])"), "/tmp/report.pdf", resolve), files);
  ReplayStep attach = web("attach", "#upload");
  attach.typed_text = R"(C:\fakepath\report.pdf)";
  EXPECT_EQ(dom_action_for_step(attach, R"(C:\fakepath\report.pdf)", resolve), files);
  attach.typed_text = "/home/u/report.pdf";
  EXPECT_EQ(dom_action_for_step(attach, "/home/u/report.pdf", resolve), files);
  EXPECT_EQ(dom_action_for_step(attach, "/home/u/missing.pdf", resolve), std::nullopt);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/tmp/report.pdf", true}, {R"(C:\fakepath\report.pdf)", true}, {"/home/u/report.pdf", false},
      {"/home/u/missing.pdf", false}};
  EXPECT_EQ(asked, expected);

  EXPECT_TRUE(is_dom_file_upload(web("type", "input[type=\"file\"]")));
  EXPECT_TRUE(is_dom_file_upload(web("attach", "#x")));
  EXPECT_FALSE(is_dom_file_upload(web("type", "input[type=text]")));
  EXPECT_FALSE(is_dom_file_upload(ReplayStep{.action_type = "attach", .app = "gedit"}));
}

TEST(WebDecisions, FileStemsAndEarlierAttachments) {
  const std::pair<const char*, std::optional<std::string>> stems[] = {
      {R"(C:\fakepath\Report.PDF)", "report"}, {"/a/b/archive.tar.gz", "archive.tar"}, {".bashrc", ".bashrc"},
      {"/a/ notes.txt ", "notes"},             {"/a/..", std::nullopt},                  {"", std::nullopt},
  };
  for (const auto& [path, key] : stems) EXPECT_EQ(file_stem_key(path), key) << path;
  EXPECT_TRUE(same_file_stem("report.pdf", "/x/REPORT.docx"));
  EXPECT_FALSE(same_file_stem("", ""));

  ReplayStep first = web("attach", "#a");
  first.typed_text = "/home/u/a.pdf";
  ReplayStep fake = web("attach", "#b");
  fake.typed_text = R"(C:\FAKEPATH\b.pdf)";
  ReplayStep empty = web("attach", "#c");
  const std::vector<ReplayStep> steps = {web("click", "#x"), first, fake, empty};
  const auto paths = earlier_attach_paths(steps, [](const ReplayStep& s) { return s.typed_text.value_or(""); });
  EXPECT_EQ(paths, (std::vector<std::pair<std::size_t, std::string>>{{1, "/home/u/a.pdf"}}));
}

TEST(WebDecisions, RecordedPageAndOrigins) {
  ReplayStep blank = web("click", "#a");
  blank.selector->url = "about:blank";
  ReplayStep desktop{.action_type = "click", .app = "chrome", .selector = ElementSelector{.url = "https://desk.example"}};
  ReplayStep page = web("click", "#b");
  page.selector->url = "https://Shop.Example:8443/cart?x=1";
  EXPECT_EQ(first_recorded_web_url({web("click", "#n"), blank, desktop, page}), "https://Shop.Example:8443/cart?x=1");
  EXPECT_EQ(first_recorded_web_url({blank}), std::nullopt);

  const std::pair<const char*, std::optional<std::string>> origins[] = {
      {"https://Shop.Example:8443/cart?x=1", "https://shop.example:8443"},
      {"http://a.example#top", "http://a.example"},
      {"HTTPS://a.example/", std::nullopt},
      {"https:///path", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(url_origin(url), origin) << url;
  EXPECT_TRUE(same_origin("https://a.example/x", "https://A.example?q"));
  EXPECT_FALSE(same_origin("http://a.example", "https://a.example"));
  EXPECT_FALSE(same_origin("", ""));
}

}  // namespace
}  // namespace tavrin::cua::replay
