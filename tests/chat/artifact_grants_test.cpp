// The artifact capability gate and its grant commands, on one encrypted app database per test.
#include "chat/artifact_grants.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/app_records_fixture.hpp"

namespace tavrin::chat {
namespace {

using nlohmann::json;

class ArtifactGrantsTest : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  Result<database::app::AppDatabase> source() { return db(); }
  static Result<database::app::AppDatabase> unavailable() { return fail("tavrin_home unavailable; can't open app db"); }

  std::vector<std::string> granted(const std::string& key) {
    auto listed = run_current_thread(list_artifact_grants(key, source()));
    EXPECT_TRUE(listed) << listed.error().what();
    return listed ? *listed : std::vector<std::string>{};
  }
  // "allow" or the refusal text.
  std::string call(const std::string& tool, const json& args, std::optional<std::string> key = "t1::a1") {
    auto listed = [](std::string_view name) { return name == "gmail.send" || name == "calendar.list" || name == "tavrin.execute"; };
    auto outcome = run_current_thread(gate_artifact_tool_call(tool, args, std::move(key), listed, source()));
    return outcome ? *outcome : "allow";
  }
};

TEST(ArtifactKey, SplitsAtTheFirstSeparator) {
  struct Case {
    const char* key;
    const char* thread;
    const char* artifact;
  };
  for (const Case& c : {Case{"t1::a1", "t1", "a1"}, Case{"t1::a1::x", "t1", "a1::x"}, Case{"t1", "t1", ""},
                        Case{"::a", "", "a"}}) {
    auto parts = split_artifact_key(c.key);
    EXPECT_EQ(parts.thread_id, c.thread) << c.key;
    EXPECT_EQ(parts.artifact_id, c.artifact) << c.key;
  }
}

TEST(ArtifactCapability, DerivesMethodClassAndApprovalFromTheCall) {
  struct Case {
    const char* tool;
    json args;
    const char* method;
    const char* class_word;
    bool approval;
  };
  const Case cases[] = {
      {"http.get", {{"url", "https://User:pw@Example.COM:8443/a?b#c"}}, "example.com", "network", false},
      {"http.get", {{"url", "http://[::1]:80/"}}, "[::1]", "network", false},
      {"http.get", {{"url", "not a url"}}, "", "network", false},
      {"http.get", {{"url", 7}}, "", "network", false},
      {"http.get", json::object(), "", "network", false},
      {"http.get", {{"url", "mailto:someone@example.com"}}, "", "network", false},
      // The host as the fetch reaches it: percent-decoded, numeric IPv4 forms and IPv6 written one way.
      {"http.get", {{"url", "https://%61pi.Example.com/"}}, "api.example.com", "network", false},
      {"http.get", {{"url", "http://127.1:8080/"}}, "127.0.0.1", "network", false},
      {"http.get", {{"url", "http://0x7F.0.0.1/"}}, "127.0.0.1", "network", false},
      {"http.get", {{"url", "http://0177.0.0.1./"}}, "127.0.0.1", "network", false},
      {"http.get", {{"url", "http://2130706433/"}}, "127.0.0.1", "network", false},
      {"http.get", {{"url", "http://%31%32%37.0.0.1/"}}, "127.0.0.1", "network", false},
      {"http.get", {{"url", "http://[0:0::1]/"}}, "[::1]", "network", false},
      {"http.get", {{"url", "http://[::FFFF:127.0.0.1]/"}}, "[::ffff:7f00:1]", "network", false},
      {"http.get", {{"url", "http://[1:0:0:2:0:0:0:3]/"}}, "[1:0:0:2::3]", "network", false},
      {"http.get", {{"url", "https://1.2.3.4.5/"}}, "", "network", false},
      {"http.get", {{"url", "https://256.0.0.1/"}}, "", "network", false},
      {"http.get", {{"url", "https://1.2.3.09/"}}, "", "network", false},
      {"http.get", {{"url", "https://a%25b.com/"}}, "", "network", false},
      {"http.get", {{"url", "https://a%2Fb.com/"}}, "", "network", false},
      {"http.get", {{"url", "https://[fe80::1%25eth0]/"}}, "", "network", false},
      {"http.get", {{"url", "https://example.com:65536/"}}, "", "network", false},
      {"http.get", {{"url", "https://1.2.example/"}}, "1.2.example", "network", false},
      // A name beyond ASCII as its IDNA name, as the URL standard writes it; full-width digits are an address.
      {"http.get", {{"url", "https://B\xc3\x9c" "CHER.example/"}}, "xn--bcher-kva.example", "network", false},
      {"http.get", {{"url", "https://b%C3%BCcher.example/"}}, "xn--bcher-kva.example", "network", false},
      {"http.get", {{"url", "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/"}}, "127.0.0.1", "network", false},
      // A file URL has a host only after two slashes; a drive letter or localhost there is none.
      {"http.get", {{"url", "file:///etc/passwd"}}, "", "network", false},
      {"http.get", {{"url", "file:/etc/passwd"}}, "", "network", false},
      {"http.get", {{"url", "file://Server.Example/share"}}, "server.example", "network", false},
      {"http.get", {{"url", "file:\\\\127.1\\x"}}, "127.0.0.1", "network", false},
      {"http.get", {{"url", "file://localhost/etc"}}, "", "network", false},
      {"http.get", {{"url", "file://C:/x"}}, "", "network", false},
      {"http.get", {{"url", "file://u@host/x"}}, "", "network", false},
      {"tavrin.execute", {{"method", "gmail.messages.list"}}, "gmail.messages.list", "read", false},
      {"tavrin.execute", {{"method", "Drive.Files.Create"}}, "Drive.Files.Create", "write", true},
      {"tavrin.execute", json::object(), "", "write", true},
      {"calendar.list", json::object(), "calendar.list", "read", false},
      {"calendar.list_and_delete", json::object(), "calendar.list_and_delete", "write", true},
      {"search+query", json::object(), "search+query", "write", true},
      {"notes.summarise", json::object(), "notes.summarise", "write", true},
      {"getter", json::object(), "getter", "write", true},
      {"tavrin.execute", {{"method", "Drive.Files.List"}}, "Drive.Files.List", "read", false},
      {"tavrin.execute", {{"method", 5}}, "", "write", true},
      {"tavrin.execute", {{"method", "drive.files.export"}}, "drive.files.export", "write", true},
      {"tavrin.execute", {{"method", "calendar.events.quickAdd"}}, "calendar.events.quickAdd", "write", true},
      {"tavrin.execute", {{"method", "gmail.users.batchModify"}}, "gmail.users.batchModify", "write", true},
      {"tavrin.execute", {{"method", "reports.usage.aggregated"}}, "reports.usage.aggregated", "read", false},
      {"tavrin.execute", {{"method", "reports.usage.aggregate"}}, "reports.usage.aggregate", "write", true},
      {"gmail.+read", json::object(), "gmail.+read", "write", true},
      {"web_search", json::object(), "web_search", "read", false},
      {"tavrin.list_tools", json::object(), "tavrin.list_tools", "read", false},
      {"scheduled.list", json::object(), "scheduled.list", "read", false},
      {"tavrin_page_get", json::object(), "tavrin_page_get", "read", false},
      {"web_extract", json::object(), "web_extract", "write", true},
      {"tavrin.schema", json::object(), "tavrin.schema", "write", true},
      {"tavrin_recall", json::object(), "tavrin_recall", "write", true},
      {"scheduled.create", json::object(), "scheduled.create", "write", true},
  };
  for (const Case& c : cases) {
    auto capability = classify_artifact_capability(c.tool, c.args);
    EXPECT_EQ(capability.method, c.method) << c.tool << " " << c.args.dump();
    EXPECT_EQ(capability.class_word, c.class_word) << c.tool << " " << c.args.dump();
    EXPECT_EQ(capability.needs_approval, c.approval) << c.tool << " " << c.args.dump();
  }
}

TEST_F(ArtifactGrantsTest, GrantAndRevokeCommandsDecideWhatIsListed) {
  ASSERT_TRUE(run_current_thread(grant_artifact_capability("t1::a1", "b", source())));
  ASSERT_TRUE(run_current_thread(grant_artifact_capability("t1::a1", "A", source())));
  ASSERT_TRUE(run_current_thread(grant_artifact_capability("t1::a1", "a", source())));
  EXPECT_EQ(granted("t1::a1"), (std::vector<std::string>{"A", "a", "b"}));
  ASSERT_TRUE(run_current_thread(revoke_artifact_capability("t1::a1", "a", source())));
  EXPECT_EQ(granted("t1::a1"), (std::vector<std::string>{"A", "b"}));
  EXPECT_TRUE(granted("unknown::key").empty());
  // Granting again keeps one row.
  ASSERT_TRUE(run_current_thread(grant_artifact_capability("t1::a1", "b", source())));
  EXPECT_EQ(value("SELECT count(*) FROM artifact_grants WHERE method='b'"), "1");
  // An empty method is a method too.
  ASSERT_TRUE(run_current_thread(grant_artifact_capability("t1", "", source())));
  EXPECT_EQ(value("SELECT artifact_id || '|' || method || '|' || state FROM artifact_grants WHERE thread_id='t1' AND artifact_id=''"), "||granted");
}

TEST_F(ArtifactGrantsTest, GatesArtifactToolCallsByTheirRecordedGrants) {
  // A network host needs no approval: allowed and remembered, until the user revokes it.
  EXPECT_EQ(call("http.get", {{"url", "https://api.example.com/x"}}), "allow");
  EXPECT_EQ(granted("t1::a1"), std::vector<std::string>{"api.example.com"});
  ASSERT_TRUE(run_current_thread(revoke_artifact_capability("t1::a1", "api.example.com", source())));
  EXPECT_EQ(call("http.get", {{"url", "https://api.example.com/y"}}), "approval_required:network:api.example.com");
  // Another spelling of the same host is the same capability.
  EXPECT_EQ(call("http.get", {{"url", "https://%61pi.example.com/y"}}), "approval_required:network:api.example.com");
  // Padding the fetch trims away (no-break and other Unicode spaces) names the same host as well.
  for (const char* padded : {"\xc2\xa0https://api.example.com/y", "https://api.example.com\xe2\x80\x83",
                             "\xe3\x80\x80https://api.example.com/\xc2\x85"}) {
    EXPECT_EQ(call("http.get", {{"url", padded}}), "approval_required:network:api.example.com") << padded;
  }
  // So is the host's name beyond ASCII, against its IDNA form.
  ASSERT_TRUE(run_current_thread(revoke_artifact_capability("t1::a1", "xn--bcher-kva.example", source())));
  EXPECT_EQ(call("http.get", {{"url", "https://b\xc3\xbc" "cher.example/"}}),
            "approval_required:network:xn--bcher-kva.example");
  ASSERT_TRUE(run_current_thread(revoke_artifact_capability("t1::a1", "127.0.0.1", source())));
  EXPECT_EQ(call("http.get", {{"url", "http://127.1:9/"}}), "approval_required:network:127.0.0.1");

  // A write needs the user's approval first and leaves no row until then.
  EXPECT_EQ(call("gmail.send", json::object()), "approval_required:write:gmail.send");
  EXPECT_EQ(value("SELECT count(*) FROM artifact_grants WHERE method='gmail.send'"), "0");
  ASSERT_TRUE(run_current_thread(grant_artifact_capability("t1::a1", "gmail.send", source())));
  EXPECT_EQ(call("gmail.send", json::object()), "allow");
  // Grants belong to one artifact.
  EXPECT_EQ(call("gmail.send", json::object(), "t1::a2"), "approval_required:write:gmail.send");

  // A read revoked before its first use is never granted by itself.
  ASSERT_TRUE(run_current_thread(revoke_artifact_capability("t1::a1", "calendar.list", source())));
  EXPECT_EQ(call("calendar.list", json::object()), "approval_required:read:calendar.list");
  EXPECT_EQ(call("tavrin.execute", {{"method", "gmail.messages.get"}}), "allow");

  // Checks before the gate.
  for (const char* name : {"integrations.schema", "integrations.list", "integrations.call"}) {
    EXPECT_EQ(call(name, json::object()), "Managed integrations are not available to artifacts");
  }
  EXPECT_EQ(call("shell.run", json::object()), "Unknown tool: shell.run");
  EXPECT_EQ(call("gmail.send", json::object(), std::nullopt), "artifact key required");
  EXPECT_EQ(call("http.get", json::object(), ""), "artifact key required");
}

TEST_F(ArtifactGrantsTest, AnUnreachableDatabaseFailsCommandsAndLeavesTheGateUndecided) {
  auto listed = run_current_thread(list_artifact_grants("t1::a1", unavailable()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().what(), "tavrin_home unavailable; can't open app db");
  auto granting = run_current_thread(grant_artifact_capability("t1::a1", "x", unavailable()));
  ASSERT_FALSE(granting);
  EXPECT_EQ(granting.error().what(), "tavrin_home unavailable; can't open app db");

  auto read = run_current_thread(check_artifact_grant("t1::a1", "calendar.list", "read", false, unavailable()));
  EXPECT_EQ(read, std::nullopt);
  auto write = run_current_thread(check_artifact_grant("t1::a1", "gmail.send", "write", true, unavailable()));
  EXPECT_EQ(write, "approval_required:write:gmail.send");
}

}  // namespace
}  // namespace tavrin::chat
