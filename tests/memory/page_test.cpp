#include "memory/vault/page.hpp"

#include <gtest/gtest.h>

namespace tavrin::memory::vault {
namespace page_test {

using nlohmann::json;

TEST(PageFormat, FrontMatterIsSplitOffByItsDelimiterLines) {
  struct Case {
    const char* label;
    std::string text;
    std::string body;
    json front;
    FrontMatterBlock block;
  };
  const std::vector<Case> cases = {
      {"no front matter", "Hello\n", "Hello\n", nullptr, FrontMatterBlock::none},
      {"a byte-order mark stays in the body", "\xEF\xBB\xBFHi", "\xEF\xBB\xBFHi", nullptr, FrontMatterBlock::none},
      {"no closing line", "---\ntitle: A\nbody\n", "---\ntitle: A\nbody\n", nullptr, FrontMatterBlock::none},
      {"opening line alone", "---", "---", nullptr, FrontMatterBlock::none},
      {"empty block", "---\n---\nHello", "Hello", nullptr, FrontMatterBlock::read},
      {"closing at the end without a line feed", "---\na: 1\n---", "", {{"a", 1}}, FrontMatterBlock::read},
      {"closing with trailing spaces and CRLF", "\xEF\xBB\xBF---\r\na: x\r\n---  \r\nB\r\n", "B\r\n", {{"a", "x"}},
       FrontMatterBlock::read},
      {"a closing line indented does not close", "---\na: 1\n ---\n", "---\na: 1\n ---\n", nullptr,
       FrontMatterBlock::none},
      {"invalid YAML keeps the body", "---\na: [1\n---\nBody", "Body", nullptr, FrontMatterBlock::unreadable},
      {"a second document after an end marker", "---\na: 1\n...\nb: 2\n---\nBody", "Body", nullptr,
       FrontMatterBlock::unreadable},
      {"a second document after a marker line", "---\na: 1\n--- b\n---\nBody", "Body", nullptr,
       FrontMatterBlock::unreadable},
      {"a list", "---\n- 1\n- two\n---\n", "", json::array({1, "two"}), FrontMatterBlock::read},
      {"core schema scalars",
       "---\nn: ~\nb: True\ni: -12\nf: 1.5\ns: '2024'\nt: !!str 7\ninf: .inf\nh: 0x1F\no: 0o17\nbad: 0x1G\n---\n", "",
       {{"n", nullptr}, {"b", true}, {"i", -12}, {"f", 1.5}, {"s", "2024"}, {"t", "7"}, {"inf", ".inf"}, {"h", 31},
        {"o", 15}, {"bad", "0x1G"}},
       FrontMatterBlock::read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SplitPage split = split_front_matter(c.text);
    EXPECT_EQ(split.body, c.body);
    EXPECT_EQ(split.front_matter, c.front);
    EXPECT_EQ(split.block, c.block);
  }
}

TEST(PageFormat, OversizedFrontMatterIsUnreadable) {
  std::string big = "---\nnote: " + std::string(kMaxFrontMatterBytes, 'x') + "\n---\nBody";
  EXPECT_EQ(split_front_matter(big).block, FrontMatterBlock::unreadable);
  // A handful of lines whose aliases expand to millions of nodes.
  std::string laughs = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  laughs += "---\nBody";
  SplitPage split = split_front_matter(laughs);
  EXPECT_EQ(split.block, FrontMatterBlock::unreadable);
  EXPECT_EQ(split.body, "Body");
  // Bytes that are not UTF-8, or NULs (which the parser takes for UTF-32), are no YAML text.
  EXPECT_EQ(split_front_matter("---\nnote: \x94\x9dne\n---\nBody").block, FrontMatterBlock::unreadable);
  EXPECT_EQ(split_front_matter(std::string("---\nt\0\0\0itle: x\n---\nBody", 24)).block, FrontMatterBlock::unreadable);
  EXPECT_EQ(split_front_matter("---\nnote: \"\\xFF \\uD800\"\n---\nBody").block, FrontMatterBlock::unreadable);
}

TEST(PageFormat, PagesTakeTitleKindAndTagsFromFrontMatterAndBody) {
  struct Case {
    const char* label;
    std::string slug;
    std::string text;
    std::string title;
    std::string kind;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"defaults from the slug", "projects/q3-road_map", "Body", "Q3 Road Map", "note", {}},
      {"only dashes", "a/-_-", "", "Untitled", "note", {}},
      {"a number title is ignored", "x", "---\ntitle: 3\nkind: person\n---\n", "X", "person", {}},
      {"empty texts stay empty", "x", "---\ntitle: ''\nkind: ''\n---\n", "", "", {}},
      {"list front matter", "my-page", "---\n- a\n---\n", "My Page", "note", {}},
      {"tags merged, sorted, unique", "x", "---\ntags: [beta, alpha, 3]\n---\n#beta and #gamma\n", "X", "note",
       {"alpha", "beta", "gamma"}},
      {"tags are case-sensitive", "x", "#work #Work", "X", "note", {"Work", "work"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VaultPage page = parse_vault_page(c.slug, c.text);
    EXPECT_EQ(page.slug, c.slug);
    EXPECT_EQ(page.title, c.title);
    EXPECT_EQ(page.kind, c.kind);
    EXPECT_EQ(page.tags, c.tags);
  }
}

TEST(PageFormat, BodyTagsFollowTheirCharacterRules) {
  struct Case {
    std::string body;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"# Heading", {}},
      {"#Heading words", {"Heading"}},
      {"word#inside", {}},
      {"end of #sentence.", {"sentence"}},
      {"#a/b-c_d", {"a/b-c_d"}},
      {"##double", {}},
      {"#_1 #_a1 #1a", {"_a1"}},
      {"#café\u00A0#日本", {"café", "日本"}},
      {"```\n#fenced\n~~~\n#open", {"open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extract_body_tags(c.body), c.tags);
  }
}

TEST(PageFormat, WikiLinksAreSplitIntoTargetAnchorAndAlias) {
  using L = WikiLink;
  struct Case {
    std::string body;
    std::vector<WikiLink> links;
  };
  const std::vector<Case> cases = {
      {"[[ folder/page # Intro | Shown ]]", {L{"folder/page", "Intro", "Shown"}}},
      {"[[a]] [[a]] [[a|b]]", {L{"a", {}, {}}, L{"a", {}, "b"}}},
      {"[[a#]] [[a|]]", {L{"a", "", {}}, L{"a", {}, ""}}},
      {"[[a|b#c]]", {L{"a", {}, "b#c"}}},
      {"[[ ]] [[#x]] [[|y]] [[open\nclose]]", {}},
      {"[[[x]]", {L{"[x", {}, {}}}},
      {"```\n[[fenced]]\n```\n[[after]]", {L{"after", {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extract_wiki_links(c.body), c.links);
  }
}

TEST(PageFormat, ManyLinksKeepTheirFirstOrderAndEachAppearsOnce) {
  // Thousands of distinct links on one line and on many, each repeated, with openings no "]]" closes.
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "[[p" + std::to_string(i) + (i % 2 == 0 ? "|a]] " : "]]\n");
  for (int i = 19999; i >= 0; --i) body += "[[p" + std::to_string(i) + (i % 2 == 0 ? "|a]] " : "]]\n");
  body += "[[late]] " + std::string(200000, '[') + "\n[[last#]] [[last]]";
  const std::vector<WikiLink> links = extract_wiki_links(body);
  ASSERT_EQ(links.size(), 20003u);
  for (int i : {0, 1, 9999, 19999}) {
    EXPECT_EQ(links[static_cast<std::size_t>(i)],
              (WikiLink{"p" + std::to_string(i), {}, i % 2 == 0 ? std::optional<std::string>("a") : std::nullopt}));
  }
  EXPECT_EQ(links[20000], (WikiLink{"late", {}, {}}));
  EXPECT_EQ(links[20001], (WikiLink{"last", "", {}}));
  EXPECT_EQ(links[20002], (WikiLink{"last", {}, {}}));
}

TEST(PageFormat, AParseGivesUpOnceItsStopIsRequested) {
  std::string text = "---\ntitle: T\n---\n";
  for (int i = 0; i < 50000; ++i) text += "[[p" + std::to_string(i) + "]] #t" + std::to_string(i) + "\n";
  std::stop_source running;
  const std::optional<VaultPage> whole = parse_vault_page("p", text, running.get_token());
  ASSERT_TRUE(whole);
  const VaultPage plain = parse_vault_page("p", text);
  EXPECT_EQ(whole->links, plain.links);
  EXPECT_EQ(whole->tags, plain.tags);
  EXPECT_EQ(whole->title, "T");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(parse_vault_page("p", text, stopped.get_token()).has_value());
}

TEST(PageFormat, TheTimelineSectionStartsAtItsHeading) {
  struct Case {
    std::string body;
    std::string compiled;
    std::string timeline;
  };
  const std::vector<Case> cases = {
      {"Intro\n\n\n## Timeline\n- a\n", "Intro", "## Timeline\n- a\n"},
      {"Intro\r\n## Timeline (2024)\n", "Intro\r", "## Timeline (2024)\n"},
      {"  ## Timeline\n", "", "  ## Timeline\n"},
      {"Intro\n## Timeline\t\n- a", "Intro", "## Timeline\t\n- a"},
      {"### Timeline\n## Timelines\n## Timeline:\n", "### Timeline\n## Timelines\n## Timeline:\n", ""},
      {"```\n## Timeline\n```\nafter", "```\n## Timeline\n```\nafter", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TimelineSplit split = split_timeline_section(c.body);
    EXPECT_EQ(split.compiled_body, c.compiled);
    EXPECT_EQ(split.timeline_body, c.timeline);
  }
}

TEST(PageFormat, RenderingWritesTheStandardFormThatReadsBackTheSame) {
  VaultPage page = parse_vault_page("p", "---\nkind: note\nz: 1\na: [x, {b: null}]\n---\nBody #t [[l]]  \n\n## Timeline\n- e\n\n");
  page.title = "Title";
  EXPECT_EQ(render_page_file(page),
            "---\na:\n  - x\n  - b: ~\nkind: note\ntitle: Title\nz: 1\n---\nBody #t [[l]]\n\n## Timeline\n- e\n");
  VaultPage again = parse_vault_page("p", render_page_file(page));
  EXPECT_EQ(again.title, page.title);
  EXPECT_EQ(again.kind, page.kind);
  EXPECT_EQ(again.links, page.links);
  EXPECT_EQ(again.tags, page.tags);

  VaultPage timeline_only = parse_vault_page("t", "## Timeline\nx");
  timeline_only.kind = "person";
  EXPECT_EQ(render_page_file(timeline_only), "---\nkind: person\ntitle: T\n---\n## Timeline\nx\n");
  EXPECT_EQ(render_page_file(parse_vault_page("n", "")), "---\ntitle: N\n---\n\n");
}

TEST(PageFormat, YamlTextsThatLookLikeOtherTypesAreQuoted) {
  json values = {{"year", "2024"},     {"flag", "true"},      {"none", "null"},    {"tilde", "~"},
                 {"empty", ""},        {"float", "1.5"},      {"neg", "-3"},       {"exp", "1e3"},
                 {"colon", "a: b"},    {"hash", "x #y"},      {"lines", "a\nb"},   {"quote", "'\""},
                 {"number", 1.0},      {"big", 1e300},        {"int", 2024},       {"bool", false},
                 {"unicode", "é — ✓"}, {"lead", " spaced "}, {"dash", "- item"}, {"nested", {{"k", {"2024", 5}}}},
                 {"carriage returns", "project\r\r"}, {"key\r", "tab\tand bell\x07"}, {"marker", "--- x"},
                 {"hex", "0x1F"},      {"octal", "0o17"},     {"unsigned", 12345678901234567890ull}};
  std::string yaml = json_to_yaml(values);
  EXPECT_NE(yaml.find("year: \"2024\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("flag: \"true\""), std::string::npos) << yaml;
  EXPECT_EQ(yaml_to_json(yaml), values) << yaml;
  // Equal numbers compare equal across types, so the whole number past the signed range is checked as written.
  EXPECT_NE(yaml.find("unsigned: 12345678901234567890\n"), std::string::npos) << yaml;
  EXPECT_EQ(yaml_to_json(yaml).value_or(json())["unsigned"].dump(), "12345678901234567890");
}

TEST(PageFormat, NoncharactersTheWriterCannotWriteAreReadAsTheReplacementCharacter) {
  // U+FFFE, U+FFFF and U+1FFFF, bare and as keys: written back they would become U+FFFD.
  const std::string text = "---\ntitle: Project \xEF\xBF\xBFx\nk\xEF\xBF\xBE: \xF0\x9F\xBF\xBF\n---\nBody\n";
  const VaultPage page = parse_vault_page("p", text);
  EXPECT_EQ(page.title, "Project \xEF\xBF\xBDx");
  const std::string rewritten = render_page_file(page);
  EXPECT_EQ(rewritten, "---\nk\xEF\xBF\xBD: \xEF\xBF\xBD\ntitle: Project \xEF\xBF\xBDx\n---\nBody\n");
  EXPECT_EQ(parse_vault_page("p", rewritten).title, page.title);
  // The scan leaves such a file as it is rather than change its characters, written or escaped.
  EXPECT_EQ(lossless_rewrite(page, text), std::nullopt);
  const std::string escaped = "---\ntitle: \"Project \\uFFFFx\"\n---\nBody\n";
  EXPECT_EQ(parse_vault_page("p", escaped).title, page.title);
  EXPECT_EQ(lossless_rewrite(parse_vault_page("p", escaped), escaped), std::nullopt);
}

TEST(PageFormat, AFileIsRewrittenOnlyWhenThatLosesNothing) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> rewritten;
  };
  const std::vector<Case> cases = {
      {"no front matter", "Hello #x\n\n\n", "---\ntitle: P\n---\nHello #x\n"},
      {"object read back equal", "---\nz: '2024'\ntitle: P\n---\nBody", "---\ntitle: P\nz: \"2024\"\n---\nBody\n"},
      {"already standard", "---\ntitle: P\n---\nBody\n", std::nullopt},
      {"comments", "---\n# mine\ntitle: P\n---\nBody", std::nullopt},
      {"repeated key", "---\na: 1\na: 2\n---\nBody", std::nullopt},
      {"unreadable YAML", "---\na: [\n---\nBody", std::nullopt},
      {"a second document", "---\na: 1\n...\nb: 2\n---\nBody", std::nullopt},
      {"a list", "---\n- a\n---\nBody", std::nullopt},
      {"empty block", "---\n---\nBody", std::nullopt},
      {"a title that is not a text", "---\ntitle: 5\n---\nBody", std::nullopt},
      {"carriage returns", "---\r\ntitle: P\r\n---\r\nBody", std::nullopt},
      {"CRLF without front matter", "Body\r\n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBFHello", std::nullopt},
      {"numbers as written back", "---\nn: 12\nx: -1.5\n---\nBody", "---\nn: 12\ntitle: P\nx: -1.5\n---\nBody\n"},
      {"a leading zero", "---\nzip: 01234\n---\nBody", std::nullopt},
      {"a trailing zero", "---\nversion: 1.10\n---\nBody", std::nullopt},
      {"a plus sign", "---\nn: +5\n---\nBody", std::nullopt},
      {"an exponent", "---\nn: 1e5\n---\nBody", std::nullopt},
      {"a hexadecimal number", "---\nn: 0x1F\n---\nBody", std::nullopt},
      {"digits past a double's", "---\nid: 123456789012345678901234\n---\nBody", std::nullopt},
      {"a number deep in a list", "---\nids: [1, 007]\n---\nBody", std::nullopt},
      {"an explicit tag", "---\nwhen: !date 2024\n---\nBody", std::nullopt},
      {"a tagged text", "---\nn: !!str 5\n---\nBody", std::nullopt},
      {"quoted and block texts", "---\na: 'x'\nb:\n  - c\n---\nBody", "---\na: x\nb:\n  - c\ntitle: P\n---\nBody\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lossless_rewrite(parse_vault_page("p", c.text), c.text), c.rewritten);
  }
}

}  // namespace page_test
}  // namespace tavrin::memory::vault
