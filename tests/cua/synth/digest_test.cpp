// The pure side of synthesis: segments, the steps built from an answer, document values and groups,
// field keys and step outlines; the fingerprint of a source file.
#include <fstream>

#include <gtest/gtest.h>

#include "cua/adaptation/uploads.hpp"
#include "cua/agent/digest.hpp"
#include "cua/synth/commit_gate.hpp"
#include "scripted_model.hpp"
#include "support/odd_files.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::action;
using test::clicked;
using test::pressed;
using test::typed;

TEST(SynthesisDigest, SegmentsFollowTheApplicationAndKeepTypedDocuments) {
  RecordedAction web = clicked("", "Buy");
  web.selector = ElementSelector{};
  web.selector->dom = DomSelector{.css = "button.buy"};
  RecordedAction doc = action("mousepad", "doc_text");
  doc.typed_text = "Dear Ada";
  const std::vector<AppSegment> segments = segment_actions_by_app(
      {web, action("mousepad", "app_switch"), typed("mousepad", "Dear Ada"), doc, clicked("", "lost"),
       action("xterm", "file_open"), pressed("gnome-calculator", "7"), action("xterm", "scroll"), pressed("gnome-calculator", "8")});
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].app, "msedge");
  EXPECT_EQ(segments[1].app, "mousepad");
  EXPECT_EQ(segments[1].document_text, "Dear Ada");
  EXPECT_EQ(segments[2].app, "gnome-calculator");
  EXPECT_EQ(segments[3].app, "gnome-calculator") << "a scroll in xterm ended the segment and left none of its own";
  EXPECT_EQ(render_recorded_actions({clicked("a", "x", ""), action("a", "scroll"), pressed("a", "")}), "1. click  \"x\"\n3. press ");
  RecordedAction bare = action("a", "click");
  EXPECT_EQ(*describe_recorded_action(3, bare), "3. click ? \"\"");
}

// A typed document closes its application's segment; one that comes when no segment is open goes to the
// latest earlier segment of its application still without a document, or nowhere.
TEST(SynthesisDigest, ADocumentWithoutAnOpenSegmentGoesToTheLatestOneOfItsApplicationWithoutADocument) {
  auto doc = [](std::string text) {
    RecordedAction a = action("pad", "doc_text");
    a.selector = ElementSelector{.label = text};
    a.typed_text = std::move(text);
    return a;
  };
  const std::vector<AppSegment> segments = segment_actions_by_app(
      {typed("pad", "first"), clicked("calc", "7"), typed("pad", "second"), doc("closing"), doc("earlier"), doc("nowhere"),
       clicked("calc", "8")});
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].app, "pad");
  EXPECT_EQ(segments[0].document_text, "earlier");
  EXPECT_EQ(segments[0].document_selector->label, "earlier");
  EXPECT_FALSE(segments[1].document_text);
  EXPECT_EQ(segments[2].document_text, "closing");
  EXPECT_EQ(segments[3].app, "calc");
  EXPECT_FALSE(segments[3].document_text) << "the last document found no segment and was dropped";
}

TEST(SynthesisDigest, StepObjectsClaimActionsAndFoldTyping) {
  RecordedAction field = typed("form", "Helo");
  field.selector = ElementSelector{.label = "Name"};
  RecordedAction clicked_web = clicked("form", "Send");
  clicked_web.dom_after = "a toast appeared";
  RecordedAction quiet = clicked("form", "Send");
  quiet.dom_after = "NO observable response";
  const std::vector<RecordedAction> actions{clicked("form", "Name"), field, pressed("form", "Enter"), clicked_web, quiet,
                                            pressed("form", "Tab")};
  const std::vector<CapturedSource> sources{{"card.txt", "Name: Hello"}};
  const std::vector<json> steps{
      json{{"instruction", "Enter the name"}, {"actions", json::array({1, 2, 3})}, {"kind", "source"}, {"source", "card.txt"},
           {"role", "customer name"}, {"text", "Hello"}, {"precondition", "the form is open"}},
      json{{"instruction", "second claim"}, {"actions", json::array({2, 4})}, {"kind", "agent"}, {"template", "t"}},
      json{{"instruction", "noise"}, {"actions", json::array({6})}, {"drop_actions", json::array({6, -1, 1.5})}},
  };
  const std::vector<ReplayStep> built = build_replay_steps("form", actions, steps, sources);
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].action_type, "type");
  EXPECT_EQ(built[0].typed_text, "Hello");
  EXPECT_EQ(built[0].submit, true);
  EXPECT_EQ(built[0].selector, field.selector);
  EXPECT_EQ(built[0].hint, "Enter the name (from card.txt)");
  EXPECT_EQ(built[0].kind, StepKind::parametric);
  EXPECT_EQ(built[0].slot, (SlotMeta{"source", "customer name", "card.txt"}));
  EXPECT_EQ(built[0].guard->precondition, "the form is open");
  EXPECT_EQ(built[1].hint, "second claim");
  EXPECT_EQ(built[1].kind, StepKind::deterministic) << "a click keeps no claimed kind";
  EXPECT_EQ(built[1].guard->expected_effect_diff, "a toast appeared");
  EXPECT_EQ(built[2].hint, "Click Send");
  EXPECT_FALSE(built[2].guard);

  // With no answer every action is its own step; a select element's click gives none.
  RecordedAction select = clicked("form", "Country");
  select.selector = ElementSelector{};
  select.selector->dom = DomSelector{.css = "select#c", .tag = "select"};
  RecordedAction attach = action("form", "attach");
  const std::vector<ReplayStep> raw = build_replay_steps("form", {select, attach, pressed("form", "ctrl+s")}, {}, {});
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].hint, "attach the file (the receipt)");
  EXPECT_EQ(raw[0].kind, StepKind::parametric);
  EXPECT_EQ(raw[1].hint, "Press ctrl+s");

  // A key pressed on a web page keeps its page element; a desktop key keeps none.
  RecordedAction page_key = pressed("chromium", "Enter");
  page_key.selector = ElementSelector{.dom = DomSelector{.css = "#q"}};
  RecordedAction desktop_key = pressed("chromium", "Tab");
  desktop_key.selector = ElementSelector{.label = "Address and search bar"};
  const std::vector<ReplayStep> keys = build_replay_steps("chromium", {page_key, desktop_key}, {}, {});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].selector, page_key.selector);
  EXPECT_FALSE(keys[1].selector);
}

TEST(SynthesisDigest, ATypingGroupFoldsItsClickAndEnterButNeverANavigation) {
  RecordedAction into = clicked("form", "Name");
  into.selector = ElementSelector{.label = "Name box"};
  RecordedAction field = typed("form", "Helo");
  field.selector = ElementSelector{.label = "Name"};
  RecordedAction go = action("form", "navigate");
  const auto group = [](json numbers, std::string kind = "parametric") {
    return json{{"instruction", "Enter the name"}, {"actions", std::move(numbers)}, {"kind", std::move(kind)}, {"text", "Hello"},
                {"template", "{{date}}"}};
  };
  // A click, the typing and Enter make one type step at the click's place, on the typing's field.
  std::vector<ReplayStep> built = build_replay_steps("form", {into, field, pressed("form", "Enter")}, {group({1, 2, 3})}, {});
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].action_type, "type");
  EXPECT_EQ(built[0].typed_text, "Hello");
  EXPECT_EQ(built[0].submit, true);
  EXPECT_EQ(built[0].selector, field.selector);
  EXPECT_FALSE(built[0].template_text) << "a parametric step keeps no template";
  // A Tab among them is no group: three steps, the text reaching none of them without a slot.
  built = build_replay_steps("form", {into, field, pressed("form", "Tab")}, {group({1, 2, 3}, "dynamic")}, {});
  ASSERT_EQ(built.size(), 3u);
  EXPECT_FALSE(built[0].typed_text);
  EXPECT_EQ(built[1].typed_text, "Helo");
  EXPECT_EQ(built[1].template_text, "{{date}}") << "a dynamic type step keeps its template";
  EXPECT_EQ(built[2].key_name, "Tab");
  // A navigation listed in a group still opens its page; with no address it records none.
  built = build_replay_steps("form", {go, field}, {group({1, 2})}, {});
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].action_type, "navigate");
  EXPECT_EQ(built[0].hint, "Enter the name");
  EXPECT_FALSE(built[0].typed_text);
  EXPECT_EQ(built[1].typed_text, "Hello");
  built = build_replay_steps("form", {go}, {}, {});
  EXPECT_EQ(built[0].hint, "open the page");
  EXPECT_FALSE(built[0].typed_text);
  // Numbers that name no recorded action are passed over, also among a group's members.
  built = build_replay_steps("form", {field, pressed("form", "Enter")}, {group({0, 1, 100000000, 2})}, {});
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].selector, field.selector);
  EXPECT_EQ(built[0].submit, true);
}

// A group the answer gives no text types what its kept actions left in the field: a Backspace takes back
// the last character; where the caret may have moved the typed texts stay joined as recorded.
TEST(SynthesisDigest, AGroupWithoutATextAppliesItsBackspaces) {
  const auto t = [](std::string text) { return typed("form", std::move(text)); };
  const RecordedAction back = pressed("form", "BackSpace");
  const RecordedAction enter = pressed("form", "Enter");
  struct Case {
    std::vector<RecordedAction> actions;
    json drops;
    std::string value;
  };
  const std::vector<Case> cases{
      {{t("abx"), back, t("cd"), enter}, json::array(), "abcd"},
      {{t("caf\u00e9"), back, t("e")}, json::array(), "cafe"},
      {{t("x"), back, back, t("yes")}, json::array(), "yes"},
      {{t("ok"), t("xy"), back, back, t(" go")}, json::array({2, 3, 4}), "ok go"},
      {{t("abx"), pressed("form", "Delete"), t("c")}, json::array(), "abc"},
      {{t("ab"), clicked("form", "Text"), back, t("c")}, json::array(), "abc"},
  };
  for (const Case& c : cases) {
    json numbers = json::array();
    for (std::size_t n = 1; n <= c.actions.size(); ++n) numbers.push_back(n);
    const json step{{"instruction", "Enter the code"}, {"actions", numbers}, {"drop_actions", c.drops}, {"source", "card.txt"}};
    const std::vector<ReplayStep> built = build_replay_steps("form", c.actions, {step}, {{"card.txt", "code: " + c.value}});
    ASSERT_EQ(built.size(), 1u) << c.value;
    EXPECT_EQ(built[0].typed_text, c.value);
    EXPECT_EQ(built[0].slot, (SlotMeta{"source", std::nullopt, "card.txt"})) << c.value << ": the slot holds the field's value";
    EXPECT_EQ(built[0].submit, action_is_enter_key(c.actions.back())) << c.value;
  }
}

// The value a typing group replays is the one the commit gate rebuilt from the same keys: a text the
// gate accepts for the group is what replay types without one, Delete and Backspace alike.
TEST(SynthesisDigest, AGroupReplaysTheValueTheCommitGateRebuilt) {
  const auto t = [](std::string text) { return typed("form", std::move(text)); };
  const std::vector<std::vector<RecordedAction>> groups{
      {t("Helxx"), pressed("form", "Delete"), pressed("form", "delete"), t("lo")},
      {t("Helxx"), pressed("form", "BackSpace"), pressed("form", "Delete"), t("lo"), pressed("form", "Return")},
      {t("caf\u00e9"), pressed("form", "Delete"), t("e")},
  };
  for (const auto& actions : groups) {
    json numbers = json::array();
    for (std::size_t n = 1; n <= actions.size(); ++n) numbers.push_back(n);
    const json bare{{"instruction", "Enter the name"}, {"actions", numbers}};
    const std::vector<ReplayStep> built = build_replay_steps("form", actions, {bare}, {});
    ASSERT_EQ(built.size(), 1u);
    ASSERT_TRUE(built[0].typed_text);
    const std::string replayed = *built[0].typed_text;
    EXPECT_TRUE(replayed == "Hello" || replayed == "cafe") << replayed;
    json given = bare;
    given["text"] = replayed;
    std::set<std::uint64_t> claimed;
    EXPECT_EQ(check_step_attributions({given}, actions, "", claimed), std::nullopt) << replayed;
    given["text"] = replayed + "x";
    claimed.clear();
    EXPECT_NE(check_step_attributions({given}, actions, "", claimed), std::nullopt) << "the gate compares the value";
  }
}

TEST(SynthesisDigest, DocumentValuesAndGroupsAreFoundInTheText) {
  const std::string document = "Invoice for Acme: total 42.00 EUR";
  const auto segments = split_document_segments(
      document, {DocSegment{"Acme", "source"}, DocSegment{"missing", "source"}, DocSegment{"42.00", "computed", "total"}});
  ASSERT_EQ(segments.size(), 5u);
  EXPECT_EQ(segments[0].text, "Invoice for ");
  EXPECT_EQ(segments[2].text, ": total ");
  EXPECT_EQ(segments[3].kind, "computed");
  EXPECT_EQ(segments[4].text, " EUR");

  const GroupCandidate pens{"line items", "\n", {"item", "qty"}, {{"Pen", "2"}, {"Ink", "5"}}, std::nullopt};
  auto group = locate_values_in_text("Order\nPen x 2\nInk x 5\n", pens, "g0");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->row_literals, (std::vector<std::string>{"", " x ", ""}));
  EXPECT_FALSE(locate_values_in_text("Order\nPen x 2\nInk x 6\n", pens, "g0"));
  GroupCandidate one_row = pens;
  one_row.rows.pop_back();
  EXPECT_FALSE(locate_values_in_text("Pen x 2\n", one_row, "g0"));
  // A refused candidate keeps its number: the accepted one after it is g1.
  const std::vector<DocGroup> groups = collect_doc_groups({one_row, pens}, "Order\nPen x 2\nInk x 5\n");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "g1");

  const std::vector<ReplayStep> steps = build_document_steps(
      "mousepad", std::nullopt, {DocSegment{"Total:\n", "literal"}, DocSegment{"42", "computed"}, DocSegment{"Acme", "source"}},
      {{"card", "acme ltd"}});
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].hint, "Clear the document before restoring its captured text");
  EXPECT_EQ(steps[1].hint, "Type \"Total:\"");
  EXPECT_EQ(steps[2].key_name, "return");
  EXPECT_EQ(steps[3].hint, "Enter the computed value (computed from the other fields in the document)");
  EXPECT_EQ(steps[3].kind, StepKind::agent);
  EXPECT_EQ(steps[4].hint, "Type the value (from card)");
}

TEST(SynthesisDigest, FieldKeysSurviveGeneratedIds) {
  struct Case {
    DomSelector dom;
    std::string key;
  };
  const Case cases[] = {
      {{.css = "input#email"}, "input#email"},
      {{.css = "input#first-name"}, "input#first-name"},
      {{.css = "input#field_1234"}, "input|volatile"},
      {{.css = "input#row-3", .nearby_text = "  Amount "}, "input|label:Amount"},
      {{.css = "input#aB3xyz"}, "input|volatile"},
      {{.css = "input#a1b"}, "input|volatile"},
      {{.css = "div #x1"}, "div #x1"},
      {{.css = "input#q[aria-label=\"Search\"]"}, "input|label:Search"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_identity_key(c.dom), c.key) << c.dom.css;

}

// Ordinals count the page's elements: the typing right after a click into a field is the same field.
TEST(SynthesisDigest, DomOrdinalsCountElementsNotSteps) {
  const auto on = [](std::string app, std::string action, std::string css, std::optional<std::uint64_t> nth = std::nullopt) {
    ReplayStep step{.action_type = std::move(action), .app = std::move(app)};
    step.selector = ElementSelector{.dom = DomSelector{.css = std::move(css), .nth = nth}};
    return step;
  };
  const auto web = [&](std::string action, std::string css, std::optional<std::uint64_t> nth = std::nullopt) {
    return on("web", std::move(action), std::move(css), nth);
  };
  const ReplayStep tab{.action_type = "key_press", .app = "web", .key_name = "tab"};
  using Nth = std::optional<std::uint64_t>;
  // A generated id is told apart by the text beside it, so one CSS selector holds several fields.
  const auto labelled = [](std::string label, std::optional<std::uint64_t> nth = std::nullopt) {
    ReplayStep step{.action_type = "type", .app = "web"};
    step.selector = ElementSelector{.dom = DomSelector{.css = "#c1x", .nearby_text = std::move(label), .nth = nth}};
    return step;
  };
  const std::set<FieldKey> rows{{"web", field_identity_key(*labelled("Qty").selector->dom)}};
  const struct {
    const char* name;
    std::vector<ReplayStep> steps;
    std::set<FieldKey> excluded;
    std::vector<Nth> nth;
  } cases[] = {
      {"a form fill", {web("click", "#name"), web("type", "#name"), web("click", "button.save")}, {}, {{}, {}, {}}},
      {"cells clicked and typed",
       {web("click", "input.cell"), web("type", "input.cell"), web("click", "input.cell"), web("type", "input.cell")},
       {},
       {0, 0, 1, 1}},
      {"a Tab moves on", {web("type", "input.cell"), tab, web("type", "input.cell")}, {}, {0, {}, 1}},
      {"one button clicked twice", {web("click", "button.add"), web("click", "button.add")}, {}, {0, 1}},
      {"three typings are three fields",
       {web("type", "input.cell"), web("type", "input.cell"), web("type", "input.cell")},
       {},
       {0, 1, 2}},
      {"a key pressed in the field just typed into",
       {web("type", "input.cell"), web("key_press", "input.cell"), web("type", "input.cell")},
       {},
       {0, 0, 1}},
      {"an earlier ordinal is replaced", {web("click", "li", 4), web("click", "li")}, {}, {0, 1}},
      {"a row field keeps its ordinal and takes no number",
       {labelled("Name"), labelled("Qty", 7), labelled("Price")},
       rows,
       {0, 7, 1}},
      {"each application counts its own",
       {web("click", "button.go"), on("other", "click", "button.go"), web("click", "button.go")},
       {},
       {0, {}, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ReplayStep> steps = c.steps;
    assign_dom_ordinals(steps, c.excluded);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Nth nth = steps[i].selector ? steps[i].selector->dom->nth : std::nullopt;
      EXPECT_EQ(nth, c.nth[i]) << c.name << " step " << i;
    }
  }
}

TEST(SynthesisDigest, RepeatedSilentWebClicksArePruned) {
  auto web_click = [](int ms, std::optional<std::string> response) {
    RecordedAction a = clicked("msedge", "Add");
    a.selector = ElementSelector{};
    a.selector->dom = DomSelector{.css = "button.add"};
    a.timestamp = ActionTime(std::chrono::milliseconds(ms));
    a.dom_after = std::move(response);
    return a;
  };
  const std::string none = "NO observable response";
  EXPECT_EQ(prune_repeated_clicks({web_click(0, "row added"), web_click(2000, none), web_click(4000, none)}).size(), 1u);
  EXPECT_EQ(prune_repeated_clicks({web_click(0, none), web_click(300, none)}).size(), 2u) << "a double click";
  EXPECT_EQ(prune_repeated_clicks({web_click(0, none), web_click(2000, std::nullopt)}).size(), 2u);
  EXPECT_EQ(prune_repeated_clicks({web_click(0, none), typed("msedge", "x"), web_click(4000, none)}).size(), 3u);

  EXPECT_FALSE(has_form_interaction({pressed("a", "x"), clicked("a", "b", "button")}));
  EXPECT_TRUE(has_form_interaction({clicked("a", "b", "WebArea")}));
  EXPECT_FALSE(has_form_interaction({}));
}

TEST(SynthesisDigest, AWebUploadBecomesOneAttachOfTheDialogsRealPath) {
  const auto on_page = [](RecordedAction a, std::string css, int ms) {
    a.selector = ElementSelector{};
    a.selector->dom = DomSelector{.css = std::move(css)};
    a.timestamp = ActionTime(std::chrono::milliseconds(ms));
    return a;
  };
  const auto dialog = [](std::string path) {
    RecordedAction a = action("msedge", "attach");
    a.typed_text = std::move(path);
    return a;
  };
  const RecordedAction upload = on_page(typed("msedge", "C:\\fakepath\\invoice.pdf"), "input[TYPE=file]", 2000);
  const auto shape = [](const std::vector<RecordedAction>& actions) {
    std::vector<std::string> out;
    for (const RecordedAction& a : actions) out.push_back(a.action_type + " " + a.typed_text.value_or(a.element_label.value_or("")));
    return out;
  };
  struct Case {
    std::string name;
    std::vector<RecordedAction> recorded;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"no upload: unchanged, a dialog pick without an extension too",
       {dialog("/home/me/notes"), clicked("msedge", "Browse")},
       {"attach /home/me/notes", "click Browse"}},
      {"the dialog's path, the input's click and a label click 30 ms before it go",
       {clicked("msedge", "Start"), on_page(clicked("msedge", "Invoice"), "label.pick", 970), on_page(clicked("msedge", "Browse"), "#f[type=file]", 1000),
        dialog("/home/me/Documents/invoice.pdf"), upload},
       {"click Start", "attach /home/me/Documents/invoice.pdf"}},
      {"a label click 80 ms before the input's stays",
       {on_page(clicked("msedge", "Invoice"), "label.pick", 920), on_page(clicked("msedge", "Browse"), "#f[type=file]", 1000), upload},
       {"click Invoice", "attach C:\\fakepath\\invoice.pdf"}},
      {"two dialog picks of the name: the first path",
       {dialog("/a/invoice.pdf"), dialog("/b/invoice.pdf"), upload},
       {"attach /a/invoice.pdf"}},
      {"other dialog picks stay unless they lack an extension",
       {dialog("/a/receipt.png"), dialog("/a/folder"), upload},
       {"attach /a/receipt.png", "attach C:\\fakepath\\invoice.pdf"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(fold_file_uploads(c.recorded)), c.kept) << c.name;
}

TEST(SynthesisDigest, OutlinesNumberEveryItem) {
  const std::vector<json> items{"Switch to a.", json{{"for_each", "receipt"}, {"steps", json::array({"read it", json{{"instruction", "file it"}}})}},
                                3, json{{"instruction", "done"}}};
  EXPECT_EQ(render_step_outline(items, "", 1), "1. Switch to a.\n2. For each receipt:\n2.1. read it\n2.2. file it\n4. done");
  ReplayStep step;
  step.action_type = "read_file";
  step.app = "x";
  step.typed_text = "say \"hi\"";
  step.rationale = "why not";
  ReplayStep dynamic{.action_type = "type", .app = "y", .hint = "Type the total", .kind = StepKind::dynamic};
  dynamic.template_text = "{total}";
  const std::string first = "1. [x; Deterministic] read_file (recorded example: \"say \\\"hi\\\"\") — why: why not";
  const std::string second = "2. [y; Dynamic] Type the total (runtime template: \"{total}\")";
  EXPECT_EQ(render_step_lines({step, dynamic}), (std::vector<std::string>{first, second}));
  EXPECT_EQ(render_step_list({step, dynamic}), first + "\n" + second);
}

// An opened program is launched again; anything else is a document to read.
TEST(SynthesisDigest, OpenedFilesThatAreProgramsAreLaunchTargets) {
  struct Case {
    const char* path;
    bool launch;
  } cases[] = {
      {"/home/u/setup.EXE", true}, {"/home/u/tool.ps1", false}, {"/home/u/saver.scr", false},
      {"/home/u/Desk.LnK", true},
      {"/home/u/run.sh", true},    {"/home/u/run.command", true}, {"/home/u/book.xlsx", false},
      {"/home/u/README", false},   {"/home/u/notes.command.txt", false}, {"/home/u/.sh", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_launch_target(c.path), c.launch) << c.path;
}

// A fingerprint is made only of what the file-read rules would let the program read: a regular file
// (a link is followed to it), no credential and not over the bound. Anything else answers none at once
// (a FIFO must not wait for a writer, a sparse giant must not be read through).
TEST(SynthesisDigest, FingerprintsOnlyWhatTheReadRulesWouldRead) {
  tavrin::test::TempDir dir;
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  write(dir / "invoice.csv", "abc");
  write(dir / "empty.txt", "");
  EXPECT_EQ(file_sha256_hex((dir / "invoice.csv").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_sha256_hex((dir / "empty.txt").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256_hex((dir / "missing.csv").string()), std::nullopt);
  for (tavrin::test::OddFile kind : tavrin::test::odd_files()) {
    const std::filesystem::path odd = dir / ("odd-" + tavrin::test::odd_file_name(kind));
    tavrin::test::make_odd_file(odd, kind, "abc");
    const std::optional<std::string> expected =
        kind == tavrin::test::OddFile::link
            ? std::optional<std::string>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
            : std::nullopt;
    EXPECT_EQ(file_sha256_hex(odd.string()), expected) << tavrin::test::odd_file_name(kind);
  }
  // A link to a credential is judged where it leads.
  write(dir / "keys" / ".env", "abc");
  std::filesystem::create_symlink(dir / "keys" / ".env", dir / "innocent.txt");
  EXPECT_EQ(file_sha256_hex((dir / "innocent.txt").string()), std::nullopt);
  for (const char* secret : {".env", "id_rsa", "server.pem", ".ssh/notes.txt"}) {
    write(dir / secret, "abc");
    EXPECT_EQ(file_sha256_hex((dir / secret).string()), std::nullopt) << secret;
  }
  EXPECT_EQ(file_sha256_hex("/dev/zero"), std::nullopt);
  EXPECT_EQ(file_sha256_hex("/proc/self/status"), std::nullopt);
}

// Where the typed data came from: a switch to a document the user only read is a source; a run in the
// desktop shell that only launched the next application is dropped.
TEST(SynthesisDigest, SourceSwitchesAndShellLaunchRuns) {
  const auto to = [](std::string app, std::optional<SourceCapture> source = std::nullopt) {
    RecordedAction a = action(std::move(app), "app_switch");
    a.source = std::move(source);
    return a;
  };
  const std::vector<RecordedAction> actions{
      to("evince", SourceCapture{.text = "  Total 12.50\n", .label = "Receipt.pdf"}), action("evince", "scroll"),
      to("firefox", SourceCapture{.text = "form"}), typed("firefox", "12.50"),
      to("evince", SourceCapture{.text = " last "})};
  const std::vector<SourceSwitch> found = find_source_switches(actions);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].label, "Receipt.pdf");
  EXPECT_EQ(found[0].text, "Total 12.50");
  EXPECT_EQ(found[1].label, "a source document");
  EXPECT_EQ(found[1].text, "last");
  EXPECT_TRUE(find_source_switches({to("evince", SourceCapture{.text = "x"}), clicked("evince", "Next")}).empty());

  EXPECT_TRUE(is_shell_app("Explorer"));
  EXPECT_FALSE(is_shell_app("explorer.exe"));
  EXPECT_FALSE(is_shell_app(" explorer"));
  EXPECT_FALSE(is_shell_app(""));

  const auto launch = [&](std::string typed_name, std::string target) {
    return std::vector<RecordedAction>{clicked("explorer", "Start"), typed("SearchHost", std::move(typed_name)),
                                       pressed("SearchHost", "Enter"), to(std::move(target)), typed("notepad", "hi")};
  };
  EXPECT_EQ(mark_steps_to_keep(launch("note", "Notepad")).size(), 2u);
  EXPECT_EQ(mark_steps_to_keep(launch("Excel", "Notepad")).size(), 5u);
  EXPECT_EQ(mark_steps_to_keep(launch("note", "explorer")).size(), 5u) << "a switch to another shell application";
  const std::vector<RecordedAction> clicks{clicked("explorer", "a"), clicked("explorer", "b"), to("gedit")};
  const std::vector<RecordedAction> kept = mark_steps_to_keep(clicks);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].action_type, "app_switch");
}

TEST(SynthesisDigest, TreeExcerptIsTheTargetItsAncestorsAndItsNeighbourhood) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back("      Text \"line " + std::to_string(i) + "\"");
  lines[0] = "Window \"Form\"";
  lines[5] = "  Group";
  lines[12] = "    Panel";
  lines[15] = "        Text \"deeper, passed over\"";
  lines[20] = "      Button \"Save\"\r";
  lines[25] = "      Button \"Save\" again";
  std::string tree;
  for (const std::string& line : lines) tree += line + "\n";
  tree.pop_back();
  std::string expected = lines[0] + "\n" + lines[5] + "\n" + lines[12];
  for (int i = 17; i <= 32; ++i) expected += "\n" + lines[i];
  EXPECT_EQ(ax_tree_excerpt(tree, "Button", "Save"), expected);
  EXPECT_EQ(ax_tree_excerpt(tree, "Button", ""), expected) << "the first line naming the role";
  EXPECT_EQ(ax_tree_excerpt(tree, "Button", "Cancel"), std::nullopt);
  EXPECT_EQ(ax_tree_excerpt("Window \"A\"\n  Button \"Ok\"", "Window", "A"), "Window \"A\"\n  Button \"Ok\"");

  // Indentation counts the bytes of any white space: two ideographic spaces are six, as deep as the target,
  // so that line is passed over on the way up to the real ancestors.
  std::vector<std::string> wide{"Window", "  Pane", "    Group", "\u3000\u3000Text \"note\""};
  for (int i = 0; i < 4; ++i) wide.push_back("      Item");
  wide.push_back("      Button \"Save\"");
  std::string wide_tree;
  for (const std::string& line : wide) wide_tree += line + "\n";
  wide_tree.pop_back();
  std::string wide_expected = wide[0] + "\n" + wide[1] + "\n" + wide[2];
  for (int i = 5; i <= 8; ++i) wide_expected += "\n" + wide[i];
  EXPECT_EQ(ax_tree_excerpt(wide_tree, "Button", "Save"), wide_expected);
}

TEST(SynthesisDigest, ConfirmedConstraintsFollowTheGoalAsAJsonArray) {
  EXPECT_EQ(append_confirmed_constraints(WorkflowIntent{.goal = "File receipts"}), "File receipts");
  EXPECT_EQ(append_confirmed_constraints(WorkflowIntent{.goal = "File receipts", .notes = {"use EUR", "say \"hi\""}}),
            "File receipts\n\nConfirmed workflow constraints (JSON): [\"use EUR\",\"say \\\"hi\\\"\"]");
}

}  // namespace
}  // namespace tavrin::cua
