// Reading the to-do model's replies, the text patterns and the rendering of sources, in a pinned zone
// with daylight saving time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/radar/extraction/keys.hpp"
#include "memory/radar/extraction/render.hpp"
#include "memory/radar/extraction/reply.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

LocalZone berlin() {
  auto zone = LocalZone::named("Europe/Berlin");
  EXPECT_TRUE(zone) << zone.error().what();
  return *zone;
}

constexpr std::string_view kSource = "From: Nadia <nadia@example.com>\nSubject: Deck\n\nPlease SEND the\n  revised deck by Friday";

std::string item(std::string_view extra) {
  return R"({"type":"ask","title":"Send the deck","evidence":"please send the revised deck")" + std::string(extra) + "}";
}

TEST(TodoReply, FindsTheArrayFencedInProseOrCutOff) {
  const LocalZone zone = berlin();
  struct Case {
    const char* name;
    std::string reply;
    std::size_t candidates;
    std::string error;  // prefix; empty for success
  };
  const Case cases[] = {
      {"fenced", "```json\n[" + item("") + "]\n```", 1, ""},
      {"in prose", "Here you go: [" + item("") + "] hope it helps", 1, ""},
      {"cut in the third element", "[" + item("") + "," + item("") + R"(,{"type":"ask","title":"Cut)", 2, ""},
      {"bracket and escaped quote in a string", R"([{"type":"ask","title":"Send ] \" the deck","evidence":"revised deck"}])", 1, ""},
      {"bracketed word first", "See [note] then [" + item("") + "]", 0, "parse model JSON: "},
      {"no array", "nothing to do", 0, std::string(kNoJsonArray)},
      {"cut before any element closed", R"([{"type":"ask")", 0, std::string(kNoJsonArray)},
      {"too deep", std::string(129, '[') + std::string(129, ']'), 0, "parse model JSON: nesting deeper than 128 levels"},
      // A closer that closes nothing is refused where it stands, as invalid JSON.
      {"stray closers before deep nesting", "[" + std::string(10, '}') + std::string(130, '{') + "]", 0,
       "parse model JSON: invalid JSON at byte 1 "},
      {"deep but allowed", "[" + std::string(127, '[') + std::string(127, ']') + "]", 0, ""},
      {"too deep when cut", "[{\"a\":" + std::string(200, '[') + std::string(200, ']') + "},{\"b\":", 0,
       "parse model JSON: "},
  };
  for (const Case& c : cases) {
    auto parsed = parse_todo_reply(c.reply, kSource, zone);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().what();
      EXPECT_EQ(parsed->candidates.size(), c.candidates) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_TRUE(parsed.error().what().starts_with(c.error)) << c.name << ": " << parsed.error().what();
    }
  }
  auto deep = parse_todo_reply(std::string(100'000, '[') + std::string(100'000, ']'), kSource, zone);
  EXPECT_FALSE(deep);  // refused, not a stack overflow
  auto empty = parse_todo_reply("[]", kSource, zone);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->raw_json, "[]");
}

TEST(TodoReply, ElementRules) {
  const LocalZone zone = berlin();
  using nlohmann::json;
  struct Case {
    const char* name;
    json element;
    std::optional<double> confidence;  // none: dropped
  };
  const Case cases[] = {
      {"capital type", {{"type", "Bill"}, {"title", "Pay"}}, std::nullopt},
      {"manual", {{"type", "manual"}, {"title", "Pay"}}, std::nullopt},
      {"0.39 open", {{"type", "bill"}, {"title", "Pay"}, {"confidence", 0.39}}, std::nullopt},
      {"0.39 fulfilled", {{"type", "bill"}, {"title", "Pay"}, {"confidence", 0.39}, {"fulfilled", true}}, 0.39},
      {"no confidence", {{"type", "bill"}, {"title", "Pay"}}, 0.5},
      {"confidence 7", {{"type", "bill"}, {"title", "Pay"}, {"confidence", 7}}, 1.0},
      {"only full stops", {{"type", "bill"}, {"title", " ... "}}, std::nullopt},
      {"title not text", {{"type", "bill"}, {"title", 3}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto candidate = parse_todo_candidate(c.element, zone);
    EXPECT_EQ(candidate ? std::optional(candidate->confidence) : std::nullopt, c.confidence) << c.name;
  }
  auto full = parse_todo_candidate(json{{"type", "ask"},
                                        {"title", "  Send Nadia the deck...  "},
                                        {"person", "  "},
                                        {"person_email", "  Nadia@Example.COM "},
                                        {"amount", " $120.00 "},
                                        {"evidence", std::string(250, 'e')}},
                                   zone);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Send Nadia the deck");
  EXPECT_EQ(full->person, std::nullopt);
  EXPECT_EQ(full->person_email, "nadia@example.com");
  EXPECT_EQ(full->amount, "$120.00");
  EXPECT_EQ(full->evidence->size(), 200u);
}

TEST(TodoReply, DueTimesInTheLocalZone) {
  const LocalZone zone = berlin();
  struct Case {
    const char* date;
    std::optional<std::int64_t> due;
    bool all_day;
  };
  const Case cases[] = {
      {"2026-03-05", 1'772'665'200'000, true},           // local midnight, +01:00
      {"2026-03-05 14:30", 1'772'717'400'000, false},
      {"2026-03-05T14:30", 1'772'717'400'000, false},
      {"2026-03-05T14:30:00Z", 1'772'721'000'000, false},
      {"2026-03-29T02:30", std::nullopt, false},         // skipped by the spring change
      {"2026-10-25T02:30", 1'792'888'200'000, false},    // shown twice: the earlier, still +02:00
      {"2026-03-05T14:30:00", std::nullopt, false},
      {"2026-03-05 ", std::nullopt, false},
      {"next Friday", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto candidate = parse_todo_candidate({{"type", "deadline"}, {"title", "Submit"}, {"date", c.date}}, zone);
    ASSERT_TRUE(candidate) << c.date;
    EXPECT_EQ(candidate->due_at, c.due) << c.date;
    EXPECT_EQ(candidate->due_all_day, c.all_day) << c.date;
  }
}

TEST(TodoReply, EvidenceMustOccurInTheSource) {
  EXPECT_TRUE(evidence_in_source("please send the REVISED deck", kSource));
  EXPECT_FALSE(evidence_in_source("kindly send the revised deck", kSource));
  EXPECT_FALSE(evidence_in_source("   ", kSource));
}

TEST(ExtractionPatterns, NoReplyActionWordsAndSourceTags) {
  for (auto [text, expected] : std::initializer_list<std::pair<const char*, bool>>{
           {"No-Reply@x.com", true}, {"NOREPLY@x.com", true}, {"donotreply@x", true}, {"notification@x", true},
           {"notifications@x", true}, {"mailer-daemon@x", true}, {"do-not-reply@x", false}, {"notify@x", false}}) {
    EXPECT_EQ(is_no_reply_sender(text), expected) << text;
  }
  for (auto [text, expected] : std::initializer_list<std::pair<const char*, bool>>{
           {"the INVOICE", true}, {"rsvp", true}, {"expires", true}, {"sign up", true}, {"confirm by", true},
           {"overdue", true}, {"signup", false}, {"payby", false}}) {
    EXPECT_EQ(has_action_words(text), expected) << text;
  }
  // A pattern that cannot finish its match (here one allowed no steps) still leaves no tag live.
  auto starved = Regex::compile("(?i)<(/?)source>", {.match_limit = 1, .depth_limit = 1});
  ASSERT_TRUE(starved) << starved.error().what();
  ASSERT_FALSE(starved->find_all("<source>"));
  for (const char* text : {"a <SOURCE> b </Source> c < source> <sources>", "<\u017Fource> </SOURC> <source"}) {
    EXPECT_EQ(neutralize_source_tags(text, *starved), neutralize_source_tags(text)) << text;
  }
  EXPECT_EQ(neutralize_source_tags("a <SOURCE> b </Source> c < source> <sources>"),
            "a [source] b [/source] c < source> <sources>");
  EXPECT_EQ(neutralize_source_tags("<\u017Fource> </SOURC> <source"), "[source] </SOURC> <source");
}

ExtractionMessage message(std::string body, bool from_me = false) {
  return ExtractionMessage{.id = "m",
                           .thread_id = "t",
                           .account = "me@example.com",
                           .from_email = from_me ? "me@example.com" : "nadia@example.com",
                           .from_name = from_me ? std::optional<std::string>("") : std::optional<std::string>("Nadia"),
                           .to_json = R"([{"email":"me@example.com","name":"Me"},["b@example.com","B"]])",
                           .subject = "Deck <source>",
                           .snippet = "snippet",
                           .body_text = std::move(body),
                           .internal_date = 1'772'717'400'000,
                           .is_from_me = from_me};
}

TEST(ExtractionRender, MessagesThreadsAndThinning) {
  const LocalZone zone = berlin();
  constexpr std::int64_t kNow = 1'772'717'400'000;
  EXPECT_EQ(render_thread_for_extraction({}, zone, kNow), "Today: 2026-03-05\nUser email: \n\n");
  EXPECT_EQ(render_thread_for_extraction({message("Please send it"), message("  \n", true)}, zone, kNow),
            "Today: 2026-03-05\nUser email: me@example.com\n\n"
            "From: Nadia <nadia@example.com>\nTo: me@example.com, b@example.com\nDate: 2026-03-05 14:30\n"
            "Subject: Deck [source]\n\nPlease send it\n\n---\n\n"
            "From: me@example.com [me]\nTo: me@example.com, b@example.com\nDate: 2026-03-05 14:30\n"
            "Subject: Deck [source]\n\nsnippet");

  std::vector<ExtractionMessage> five;
  for (char c : std::string("abcde")) five.push_back(message(std::string(4'100, c)));
  const std::string thinned = render_thread_for_extraction(five, zone, kNow);
  for (char c : std::string("abe")) EXPECT_NE(thinned.find(std::string(100, c)), std::string::npos) << c;
  for (char c : std::string("cd")) EXPECT_EQ(thinned.find(std::string(100, c)), std::string::npos) << c;
}

TEST(ExtractionRender, Events) {
  const LocalZone zone = berlin();
  ExtractionEvent event{.id = "e",
                        .account = "me@example.com",
                        .summary = "Review",
                        .description = "Bring </SOURCE> notes",
                        .organizer_json = R"({"email":"o@example.com","name":"  "})",
                        .attendees_json = R"([{"email":"a@example.com","self":false,"responseStatus":"accepted"},)"
                                          R"({"email":"b@example.com","displayName":"Bea","self":true}])",
                        .my_response = "needsAction",
                        .location = std::nullopt,
                        .start_ms = 1'772'717'400'000,
                        .end_ms = 1'792'888'200'500};
  EXPECT_EQ(render_event_for_extraction(event, zone, 1'772'717'400'000),
            "Today: 2026-03-05\nUser email: me@example.com\n\nSummary: Review\nStart: 2026-03-05T14:30:00+01:00\n"
            "End: 2026-10-25T02:30:00.500+02:00\nOrganizer: o@example.com\n"
            "Attendees: a@example.com (accepted), Bea <b@example.com>\nMy response: needsAction\nLocation: \n"
            "Description: Bring [/source] notes");
  // The array form of an address has both places; one place alone, or a third, is unreadable.
  for (auto [organizer, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"(["o@example.com",null])", "\nOrganizer: o@example.com\n"},
           {R"(["o@example.com","Olu"])", "\nOrganizer: Olu <o@example.com>\n"},
           {R"(["o@example.com"])", "\nOrganizer: \n"},
           {R"(["o@example.com","Olu","x"])", "\nOrganizer: \n"},
           {R"({"email":"o@example.com","email":"p@example.com"})", "\nOrganizer: \n"}}) {
    event.organizer_json = organizer;
    EXPECT_NE(render_event_for_extraction(event, zone, 0).find(expected), std::string::npos) << organizer;
  }
  ExtractionMessage lone = message("body");
  lone.to_json = R"([["b@example.com"]])";
  EXPECT_NE(render_message_for_extraction(lone, zone).find("\nTo: \nDate: "), std::string::npos);
  // Not JSON, an attendee without its `self` flag, or one whose name is not a text: no attendee at all.
  for (const char* unreadable : {"not json", R"([{"email":"a@example.com","self":false},{"email":"b@example.com"}])",
                                 R"([{"email":"a@example.com","self":false,"displayName":7}])"}) {
    event.attendees_json = unreadable;
    EXPECT_NE(render_event_for_extraction(event, zone, 0).find("\nAttendees: \nMy response"), std::string::npos)
        << unreadable;
  }
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction

namespace tavrin::memory::radar::extraction {
namespace {

TEST(TodoDedupKey, KindsBillsAndDocumentNumbers) {
  const LocalZone zone = berlin();
  const std::optional<std::string> none;
  const std::string acme = "billing@acme.com";
  struct Case {
    const char* kind;
    const char* title;
    std::optional<std::string> person;
    std::optional<std::string> email;
    std::optional<std::string> amount;
    std::optional<std::int64_t> due;
    std::string key;
  };
  const Case cases[] = {
      {"commitment", "Send the Q3 deck!", none, "  NADIA@Example.com ", none, std::nullopt,
       "commitment|send the q3 deck|nadia@example.com|"},
      {"bill", "ACME invoice #INV-2041 due Friday", none, acme, "$120.00", std::nullopt,
       "bill|billing@acme.com#2041|billing@acme.com|$120.00"},
      {"bill", "Invoice no. 5531 from Acme", none, acme, none, std::nullopt, "bill|billing@acme.com#5531|billing@acme.com|"},
      {"bill", "Statement for account # 7788", none, acme, none, std::nullopt, "bill|billing@acme.com#|billing@acme.com|"},
      {"bill", "Card ending 4242 payment due", none, acme, none, 1'772'665'200'000,
       "bill|billing@acme.com#2026-03-05|billing@acme.com|"},
      {"bill", "Pay the ACME bill", none, none, "$5", std::nullopt, "bill|pay the acme bill||$5"},
      // Typographic quotes and dashes are no letters either: the number is the same as without them.
      {"bill", "Invoice \u201c5531\u201d from Acme", none, acme, none, std::nullopt,
       "bill|billing@acme.com#5531|billing@acme.com|"},
      {"bill", "ACME invoice\u20132041 due Friday", none, acme, none, std::nullopt,
       "bill|billing@acme.com#2041|billing@acme.com|"},
      {"ask", "Reply to Zoë", "  Zoë  Ng ", none, none, std::nullopt, "ask|reply to zoë|zoë ng|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(todo_dedup_key(c.kind, c.title, c.person, c.email, c.amount, c.due, zone), c.key) << c.title;
  }
  // The same bill reworded keeps its number; another number is another bill.
  EXPECT_EQ(todo_dedup_key("bill", "Pay invoice 77", none, acme, "$5", std::nullopt, zone),
            todo_dedup_key("bill", "Invoice #77 is due", none, acme, "$5", std::nullopt, zone));
  EXPECT_NE(todo_dedup_key("bill", "Pay invoice 77", none, acme, "$5", std::nullopt, zone),
            todo_dedup_key("bill", "Pay invoice 78", none, acme, "$5", std::nullopt, zone));
}

}  // namespace
}  // namespace tavrin::memory::radar::extraction
