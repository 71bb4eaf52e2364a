// A web upload folded into one attach of the real file, and address-bar typing dropped before a
// navigate step to the same host.
#include <gtest/gtest.h>

#include "cua/adaptation/adaptation_fixture.hpp"
#include "cua/adaptation/uploads.hpp"

namespace tavrin::cua {
namespace {

using namespace std::chrono_literals;
using test::make_step;

RecordedAction upload_action(std::string type, std::optional<std::string> css, std::optional<std::string> text = std::nullopt,
                        std::chrono::milliseconds at = 0ms) {
  RecordedAction a;
  a.app = "firefox";
  a.action_type = std::move(type);
  if (css) {
    a.selector = ElementSelector{};
    a.selector->dom = DomSelector{.css = *css};
  }
  a.typed_text = std::move(text);
  a.timestamp = ActionTime(std::chrono::seconds(1'700'000'000)) + at;
  return a;
}

std::vector<std::string> upload_shapes(const std::vector<RecordedAction>& actions) {
  std::vector<std::string> out;
  for (const RecordedAction& a : actions) out.push_back(a.action_type + ":" + a.typed_text.value_or(""));
  return out;
}

TEST(FileUploads, AnUploadBecomesOneAttachOfTheDialogsPath) {
  const std::vector<RecordedAction> plain{upload_action("attach", std::nullopt, "notes"), upload_action("click", "#go")};
  EXPECT_EQ(upload_shapes(fold_file_uploads(plain)), upload_shapes(plain));

  const std::vector<RecordedAction> upload{
      upload_action("click", "#go", std::nullopt, 0ms),
      upload_action("attach", std::nullopt, R"(C:\Users\me\Documents\invoice.pdf)"),
      upload_action("attach", std::nullopt, R"(D:\other\invoice.pdf)"),
      upload_action("click", "label.pick", std::nullopt, 970ms),
      upload_action("click", "input[type=file]", std::nullopt, 1000ms),
      upload_action("type", "input[TYPE=FILE]", R"(C:\fakepath\invoice.pdf)"),
      upload_action("type", "input[type=file]", R"(C:\fakepath\other.png)"),
  };
  EXPECT_EQ(upload_shapes(fold_file_uploads(upload)),
            (std::vector<std::string>{"click:", R"(attach:C:\Users\me\Documents\invoice.pdf)", R"(attach:C:\fakepath\other.png)"}));

  // A label clicked 80 ms before the file input stays.
  std::vector<RecordedAction> late = upload;
  late[3].timestamp = late[4].timestamp - 80ms;
  EXPECT_EQ(fold_file_uploads(late).size(), 4u);

  // The gap counts in whole milliseconds: 50.6 ms apart is within 50 either way, 51 ms is not.
  using std::chrono::microseconds;
  for (const auto& [gap, size] : std::vector<std::pair<std::chrono::nanoseconds, std::size_t>>{
           {-microseconds(50'600), 3u}, {microseconds(50'600), 3u}, {-51ms, 4u}, {51ms, 4u}}) {
    std::vector<RecordedAction> near = upload;
    near[3].timestamp = near[4].timestamp + gap;
    EXPECT_EQ(fold_file_uploads(near).size(), size) << gap.count();
  }
}

TEST(AddressBar, NormalizedHosts) {
  EXPECT_EQ(normalized_host("https://www.Example.com/a?b"), "example.com");
  EXPECT_EQ(normalized_host("https://WWW.example.com"), "www.example.com");
  EXPECT_EQ(normalized_host("HTTP://example.com"), std::nullopt);
  EXPECT_EQ(normalized_host("example.com"), std::nullopt);
}

ReplayStep bar_typed(std::string text, std::string app = "firefox") {
  ReplayStep s = test::typing(std::move(text), std::move(app));
  s.selector = ElementSelector{.label = "Address"};
  return s;
}
ReplayStep bar_key(std::string name) {
  ReplayStep s = make_step("key_press", "firefox");
  s.key_name = std::move(name);
  return s;
}
ReplayStep bar_go(std::string url) {
  ReplayStep s = make_step("navigate", "firefox");
  s.typed_text = std::move(url);
  return s;
}

TEST(AddressBar, TypingThatNamesTheNavigatedHostIsDropped) {
  struct Case {
    const char* what;
    std::vector<ReplayStep> steps;
    std::size_t kept;
  };
  const std::vector<Case> cases{
      {"typed host and Return", {bar_typed("example.com"), bar_key("Return"), bar_go("https://www.example.com/x")}, 1},
      {"not contained", {bar_typed("exam.pl"), bar_key("Return"), bar_go("https://example.com")}, 3},
      {"contained, five bytes", {bar_typed("ample.com"), bar_go("https://example.com")}, 1},
      {"a page element stops the walk", {bar_typed("example.com"), test::on_page(make_step("click", "firefox"), "#a"), bar_go("https://example.com")}, 3},
      {"not a browser", {bar_typed("example.com", "mousepad"), bar_go("https://example.com")}, 2},
      // Keys after the match go only with an earlier typing into the same bar.
      {"same bar further back", {bar_typed("exa"), bar_key("a"), bar_typed("example.com"), bar_key("enter"), bar_go("https://example.com")}, 1},
  };
  for (const Case& c : cases) {
    std::vector<ReplayStep> steps = c.steps;
    drop_address_bar_typing(steps);
    EXPECT_EQ(steps.size(), c.kept) << c.what;
    EXPECT_EQ(steps.back().action_type, "navigate") << c.what;
  }
}

}  // namespace
}  // namespace tavrin::cua
