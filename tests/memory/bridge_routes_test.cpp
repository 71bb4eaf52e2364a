// The bridge's raw-log, digest-cursor and sync routes behind their JSON-body reader, called as the
// admission layer calls them (decoded body, JSON content type), on a scratch index and vault folder.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_routes_fixture.hpp"
#include "database/vault/digest_cursor.hpp"

namespace tavrin::memory::infra::bridge {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::BridgeRoutes;
using testing::kNow;

TEST_F(BridgeRoutes, UnreadableBodiesNeverReachTheHandler) {
  struct Case {
    const char* name;
    std::string method, path, body, content_type;
    int status;
    std::string text_start;
  };
  const Case cases[] = {
      {"no JSON content type", "POST", "/v1/memory/ingest", R"({"text":"x"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"another JSON type", "POST", "/v1/memory/ingest", R"({"text":"x"})", "application/ld+json", 415,
       "Expected request with `Content-Type: application/json`"},
      {"JSON with parameters", "POST", "/v1/memory/ingest", R"({"source":"a"})", "Application/JSON; charset=utf-8",
       422, "Failed to deserialize the JSON body into the target type: missing field `text`"},
      {"not JSON", "POST", "/v1/memory/ingest", "{", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"text missing", "POST", "/v1/memory/ingest", R"({"source":"a"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `text`"},
      {"text and content both", "POST", "/v1/memory/ingest", R"({"text":"a","content":"b"})", "application/json",
       422, "Failed to deserialize the JSON body into the target type: duplicate field `text`"},
      {"a key given twice", "POST", "/v1/memory/ingest", R"({"text":"a","text":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `text`"},
      {"a meetings key given twice", "POST", "/v1/memory/recall/meetings", R"({"limit":1,"since":"x","limit":2})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: duplicate field `limit`"},
      {"a key given twice inside meta", "POST", "/v1/memory/ingest", R"({"text":"a","meta":{"k":1,"k":2}})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {"null source", "POST", "/v1/memory/ingest", R"({"text":"a","source":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: source: invalid type: null, expected a string"},
      {"negative limit", "POST", "/v1/memory/log/get", R"({"limit":-1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: limit: invalid type: integer, expected a "
       "non-negative integer"},
      {"fractional limit", "POST", "/v1/memory/log/get", R"({"limit":1.5})", "application/json", 422,
       "Failed to deserialize"},
      {"a list of numbers", "POST", "/v1/memory/log/get", R"({"kinds":[1]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: kinds: invalid type: unsigned integer, expected "
       "a string"},
      {"cursor without last_ts", "PUT", "/v1/memory/digest/cursor", R"({"ts":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `last_ts`"},
      {"cursor not a string", "PUT", "/v1/memory/digest/cursor", R"({"last_ts":5})", "application/json", 422,
       "Failed to deserialize"},
      {"apps not a list", "POST", "/v1/memory/recall/capture", R"({"apps":"Mail"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: apps: invalid type: string, expected a sequence"},
      {"a null transcript flag", "POST", "/v1/memory/recall/meetings", R"({"include_transcript":null})",
       "application/json", 422,
       "Failed to deserialize the JSON body into the target type: include_transcript: invalid type: null, expected a "
       "boolean"},
      {"page without compiled", "POST", "/v1/memory/page/put", R"({"slug":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `compiled`"},
      {"page with compiled and content", "POST", "/v1/memory/page/put", R"({"slug":"x","compiled":"a","content":"b"})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: duplicate field `compiled`"},
      {"page title not a string", "POST", "/v1/memory/page/put", R"({"slug":"x","content":"a","title":1})",
       "application/json", 422, "Failed to deserialize"},
      {"front matter not a map", "POST", "/v1/memory/page/put", R"({"slug":"x","compiled":"a","frontmatter":[]})",
       "application/json", 422,
       "Failed to deserialize the JSON body into the target type: frontmatter: invalid type: sequence, expected a map"},
      {"page slug not a string", "POST", "/v1/memory/page/get", R"({"slug":5})", "application/json", 422,
       "Failed to deserialize"},
      {"not an object", "PUT", "/v1/memory/digest/cursor", R"([])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: body: invalid type: sequence, expected a struct"},
      {"a recall of one field", "POST", "/v1/memory/recall", R"(["kiwi"])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1"},
      {"a recall of three fields", "POST", "/v1/memory/recall", R"(["kiwi",1,2])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse answer = send(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.starts_with(c.text_start)) << answer.body;
  }
  EXPECT_FALSE(fs::exists(state_->raw_log_dir));
  EXPECT_FALSE(fs::exists(state_->vault.root / "x.md"));
}

TEST_F(BridgeRoutes, IngestStoresTheEventAsReceivedInTheFileOfItsUtcDate) {
  json minimal = ok_json("POST", "/v1/memory/ingest", {{"text", "  hello  "}});
  EXPECT_EQ(minimal, json({{"ok", true}, {"ts", "2026-01-05T12:00:00Z"}}));
  EXPECT_EQ(log_lines("2026-01-05"),
            std::vector<std::string>{R"({"ts":"2026-01-05T12:00:00Z","source":"agent","kind":"message","text":"  hello  "})"});

  json full = ok_json("POST", "/v1/memory/ingest",
                      {{"content", "met Ana"}, {"ts", "2026-01-05T01:00:00.25+02:00"}, {"source", "chat"},
                       {"channel", "c"}, {"actor", "me"}, {"kind", "note"}, {"ref", "r"}, {"meta", {{"k", 1}}}});
  EXPECT_EQ(full["ts"], "2026-01-04T23:00:00.250Z");
  EXPECT_EQ(log_lines("2026-01-04"),
            std::vector<std::string>{
                R"({"ts":"2026-01-04T23:00:00.250Z","source":"chat","channel":"c","actor":"me","kind":"note","text":"met Ana","ref":"r","meta":{"k":1}})"});

  // An unreadable time is the current time; a null meta leaves the key out.
  json odd = ok_json("POST", "/v1/memory/ingest", {{"text", "x"}, {"ts", "yesterday"}, {"meta", nullptr}});
  EXPECT_EQ(odd["ts"], "2026-01-05T12:00:00Z");
  EXPECT_EQ(log_lines("2026-01-05").back(), R"({"ts":"2026-01-05T12:00:00Z","source":"agent","kind":"message","text":"x"})");

  EXPECT_EQ(send("POST", "/v1/memory/ingest", json({{"text", " \t\u3000 "}}).dump()).status, 400);
  EXPECT_EQ(log_lines("2026-01-05").size(), 2u);

  // The log folder cannot be made: a file stands where it would go.
  fs::remove_all(temp_.path() / "raw");
  write_file(temp_.path() / "raw", "");
  HttpResponse failed = send("POST", "/v1/memory/ingest", json({{"text", "x"}}).dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.empty());
}

TEST_F(BridgeRoutes, RecallReadsItsFieldsAsAnObjectOrAsAPairInOrder) {
  ok_json("POST", "/v1/memory/ingest", {{"text", "kiwi one"}, {"ts", "2026-01-01T10:00:00Z"}});
  ok_json("POST", "/v1/memory/ingest", {{"text", "kiwi two"}, {"ts", "2026-01-02T10:00:00Z"}});
  auto bodies = [](const json& answer) {
    std::vector<std::string> out;
    for (const json& hit : answer["hits"]) out.push_back(hit["chunk_body"]);
    return out;
  };
  EXPECT_EQ(bodies(ok_json("POST", "/v1/memory/recall", json::array({"kiwi", 1}))), std::vector<std::string>{"kiwi two"});
  EXPECT_EQ(bodies(ok_json("POST", "/v1/memory/recall", json::array({"kiwi", nullptr}))),
            (std::vector<std::string>{"kiwi two", "kiwi one"}));
  EXPECT_EQ(bodies(ok_json("POST", "/v1/memory/recall", {{"query", "kiwi"}, {"limit", 1}})),
            std::vector<std::string>{"kiwi two"});
}

TEST_F(BridgeRoutes, LogGetPagesThroughAWindowOldestFirst) {
  // Without a log folder the log is empty.
  EXPECT_EQ(ok_json("POST", "/v1/memory/log/get"),
            json({{"events", json::array()}, {"next_cursor", nullptr}, {"truncated", false}}));

  // Appended out of order, across files, with lines that are not events.
  for (const auto& [ts, source, actor] : {std::tuple{"2026-01-03T10:00:00Z", "agent", ""},
                                          std::tuple{"2026-01-01T10:00:00Z", "agent", "ana"},
                                          std::tuple{"2026-01-02T10:00:00Z", "Agent", ""},
                                          std::tuple{"2026-01-06T10:00:00Z", "agent", ""}}) {
    json body = {{"text", ts}, {"ts", ts}, {"source", source}};
    if (*actor) body["actor"] = actor;
    ok_json("POST", "/v1/memory/ingest", body);
  }
  std::ofstream(state_->raw_log_dir / "2026-01-02.jsonl", std::ios::app)
      << "\n   \n{not json\n" << R"({"ts":"2026-01-02T11:00:00Z","source":"agent","text":"no kind"})" << "\n";
  write_file(state_->raw_log_dir / "2026-01-02.JSONL",
             R"({"ts":"2026-01-02T12:00:00Z","source":"agent","kind":"message","text":"caps"})" "\n");

  auto texts = [](const json& answer) {
    std::vector<std::string> out;
    for (const json& event : answer["events"]) out.push_back(event["text"]);
    return out;
  };
  // The future event is past `until` (now); limit 2 of 3.
  json first = ok_json("POST", "/v1/memory/log/get", {{"limit", 2}});
  EXPECT_EQ(texts(first), (std::vector<std::string>{"2026-01-01T10:00:00Z", "2026-01-02T10:00:00Z"}));
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["next_cursor"], "2026-01-02T10:00:00Z");
  EXPECT_EQ(first["events"][0].dump(),
            R"({"actor":"ana","kind":"message","source":"agent","text":"2026-01-01T10:00:00Z","ts":"2026-01-01T10:00:00Z"})");

  json second = ok_json("POST", "/v1/memory/log/get", {{"limit", 2}, {"since", first["next_cursor"]}});
  EXPECT_EQ(texts(second), (std::vector<std::string>{"2026-01-03T10:00:00Z"}));
  EXPECT_EQ(second["truncated"], false);
  EXPECT_EQ(second["next_cursor"], "2026-01-03T10:00:00Z");

  json after = ok_json("POST", "/v1/memory/log/get", {{"since", second["next_cursor"]}});
  EXPECT_EQ(after["events"], json::array());
  EXPECT_EQ(after["next_cursor"], nullptr);

  // `until` is inclusive, `since` exclusive; filters compare whole texts.
  EXPECT_EQ(texts(ok_json("POST", "/v1/memory/log/get",
                          {{"since", "2026-01-01T10:00:00Z"}, {"until", "2026-01-03 10:00:00Z"}})),
            (std::vector<std::string>{"2026-01-02T10:00:00Z", "2026-01-03T10:00:00Z"}));
  EXPECT_EQ(texts(ok_json("POST", "/v1/memory/log/get", {{"sources", {"agent"}}, {"actors", {""}}})),
            (std::vector<std::string>{"2026-01-03T10:00:00Z"}));
  EXPECT_EQ(texts(ok_json("POST", "/v1/memory/log/get", {{"kinds", {"note"}}})), std::vector<std::string>{});
  EXPECT_EQ(ok_json("POST", "/v1/memory/log/get", {{"limit", 0}})["events"].size(), 1u);
  EXPECT_EQ(ok_json("POST", "/v1/memory/log/get", {{"limit", nullptr}, {"until", nullptr}})["events"].size(), 3u);

  for (const char* bad : {"since", "until"}) {
    HttpResponse refused = send("POST", "/v1/memory/log/get", json({{bad, "2026-01-01T10:00:00Z "}}).dump());
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.empty());
  }
}

TEST_F(BridgeRoutes, LogGetWindowsReachPastTheYearsAnEventCanHold) {
  for (const char* ts : {"2026-01-01T10:00:00Z", "2026-01-02T10:00:00Z"}) {
    ok_json("POST", "/v1/memory/ingest", {{"text", ts}, {"ts", ts}});
  }
  struct Case {
    const char* since;
    const char* until;
    std::size_t events;
  };
  const Case cases[] = {
      {"1600-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", 2},
      {"0000-01-01 00:00:00Z", nullptr, 2},
      {nullptr, "2300-01-01T00:00:00+02:00", 2},
      {"9999-12-31T23:59:59Z", nullptr, 0},
      {nullptr, "1600-01-01T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    json body = json::object();
    if (c.since) body["since"] = c.since;
    if (c.until) body["until"] = c.until;
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(ok_json("POST", "/v1/memory/log/get", body)["events"].size(), c.events);
  }

  // A cursor the digest stored before 1678 still reads the whole log.
  ok_json("PUT", "/v1/memory/digest/cursor", {{"last_ts", "1600-02-29T12:00:00Z"}});
  json cursor = ok_json("GET", "/v1/memory/digest/cursor");
  EXPECT_EQ(ok_json("POST", "/v1/memory/log/get", {{"since", cursor["last_ts"]}})["events"].size(), 2u);
}

TEST_F(BridgeRoutes, LogGetCapsItsPageAt2000) {
  fs::create_directories(state_->raw_log_dir);
  std::ofstream file(state_->raw_log_dir / "2026-01-01.jsonl");
  for (int i = 0; i < 2001; ++i) {
    file << log_event_line(LogEvent{.ts_ns = i * 1'000'000'000LL + 1'767'225'600'000'000'000LL, .source = "agent",
                                    .kind = "message", .text = "e"})
         << "\n";
  }
  file.close();
  json page = ok_json("POST", "/v1/memory/log/get", {{"limit", 5000}});
  EXPECT_EQ(page["events"].size(), 2000u);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(ok_json("POST", "/v1/memory/log/get")["events"].size(), 200u);
}

TEST_F(BridgeRoutes, DigestCursorStartsAtTheEpochAndStoresNineFractionDigits) {
  EXPECT_EQ(ok_json("GET", "/v1/memory/digest/cursor"), json({{"last_ts", "1970-01-01T00:00:00Z"}}));
  const std::pair<std::string, std::string> accepted[] = {
      {"2026-01-05T10:00:00+02:00", "2026-01-05T08:00:00.000000000Z"},
      {"2026-01-05t08:00:00.5Z", "2026-01-05T08:00:00.500000000Z"},
      {"2026-01-05 08:00:00.123456789z", "2026-01-05T08:00:00.123456789Z"},
      {"1600-02-29T12:00:00.25-00:30", "1600-02-29T12:30:00.250000000Z"},  // any year, not only 1678 to 2261
      {"0001-01-01T00:00:00.1234567891Z", "0001-01-01T00:00:00.123456789Z"},
      {"2020-01-01T00:00:00Z", "2020-01-01T00:00:00.000000000Z"},  // backwards is allowed
  };
  for (const auto& [given, stored] : accepted) {
    EXPECT_EQ(ok_json("PUT", "/v1/memory/digest/cursor", {{"last_ts", given}, {"other", 1}}),
              json({{"ok", true}, {"last_ts", stored}}));
    EXPECT_EQ(ok_json("GET", "/v1/memory/digest/cursor")["last_ts"], stored);
  }
  // The last two are read well, but their offsets carry them out of the years a cursor text can write.
  for (const char* bad : {"yesterday", "", " 2026-01-05T08:00:00Z", "0000-01-01T00:00:00+01:00",
                          "9999-12-31T23:30:00-01:00"}) {
    HttpResponse refused = send("PUT", "/v1/memory/digest/cursor", json({{"last_ts", bad}}).dump());
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.empty());
  }
  EXPECT_EQ(ok_json("GET", "/v1/memory/digest/cursor")["last_ts"], "2020-01-01T00:00:00.000000000Z");

  // The digest flow: the stored cursor as `since` selects only the events after it.
  ok_json("POST", "/v1/memory/ingest", {{"text", "at"}, {"ts", "2020-01-01T00:00:00Z"}});
  ok_json("POST", "/v1/memory/ingest", {{"text", "after"}, {"ts", "2020-01-01T00:00:00.000000001Z"}});
  json page = ok_json("POST", "/v1/memory/log/get", {{"since", "2020-01-01T00:00:00.000000000Z"}});
  ASSERT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["events"][0]["text"], "after");

  // Without the row: the read fails, the write stores nothing and still succeeds.
  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) { return c.exec("DELETE FROM digest_cursor"); })));
  HttpResponse missing = send("GET", "/v1/memory/digest/cursor");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(send("PUT", "/v1/memory/digest/cursor", R"({"last_ts":"2026-01-01T00:00:00Z"})").status, 200);
}

TEST_F(BridgeRoutes, DigestCursorStoreSetsAndResets) {
  auto run = [&](auto fn) { return run_current_thread(db_->call(std::move(fn))); };
  using database::Connection;
  EXPECT_EQ(*run([](Connection& c) { return database::vault::set_digest_cursor(c, "2025-03-01T10:00:00Z"); }), 1);
  EXPECT_EQ(*run([](Connection& c) { return database::vault::get_digest_cursor(c); }), "2025-03-01T10:00:00Z");
  ASSERT_TRUE(run([](Connection& c) { return c.exec("UPDATE digest_cursor SET updated_at = 'then'"); }));
  EXPECT_EQ(*run([](Connection& c) { return database::vault::reset_digest_cursor(c); }), 1);
  EXPECT_EQ(*run([](Connection& c) { return database::vault::get_digest_cursor(c); }), "1970-01-01T00:00:00Z");
  EXPECT_EQ(*run([](Connection& c) { return c.query_text("SELECT updated_at FROM digest_cursor"); }), "then");
  ASSERT_TRUE(run([](Connection& c) { return c.exec("DELETE FROM digest_cursor"); }));
  EXPECT_FALSE(run([](Connection& c) { return database::vault::get_digest_cursor(c); }).has_value());
  EXPECT_EQ(*run([](Connection& c) { return database::vault::set_digest_cursor(c, "x"); }), 0);
}

TEST_F(BridgeRoutes, SyncReportsTheDeclaredSources) {
  json empty = ok_json("POST", "/v1/memory/sync");
  EXPECT_EQ(empty.dump(),
            R"({"embeddings_filled":0,"errors":[],"events_ingested":0,"sources_pulled":0,"sources_seen":0})");

  write_file(temp_.path() / "sources.yaml",
             "sources:\n"
             "  - {id: mail, kind: gmail, trigger: pull}\n"
             "  - {id: shots, kind: folder, trigger: pull}\n"
             "  - {id: desk, kind: folder, trigger: watch, path: ~/Desktop}\n");
  json report = ok_json("POST", "/v1/memory/sync");
  EXPECT_EQ(report["sources_seen"], 3);
  EXPECT_EQ(report["sources_pulled"], 2);
  EXPECT_EQ(report["errors"], json({"source shots: unknown pull source kind: folder"}));

  for (const char* unreadable : {"sources:\n  - {id: a, kind: folder, trigger: Watch}\n",
                                 "sources:\n  - {id: a, kind: gmail, trigger: pull, id: b}\n"}) {
    write_file(temp_.path() / "sources.yaml", unreadable);
    json broken = ok_json("POST", "/v1/memory/sync");
    EXPECT_EQ(broken["sources_seen"], 0);
    ASSERT_EQ(broken["errors"].size(), 1u);
    EXPECT_TRUE(broken["errors"][0].get<std::string>().starts_with("sources.yaml: parse ")) << broken["errors"][0];
  }
}

}  // namespace
}  // namespace tavrin::memory::infra::bridge
