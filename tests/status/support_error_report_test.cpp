// Support codes of run failures and the public error that stands in for a failure's text.
#include "status/support_error_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/account_context.hpp"
#include "status/support_errors.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::status {
namespace {

TEST(ClassifySupportError, TheEarliestMatchingRuleDecides) {
  struct Case {
    std::string text;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"", "backend"},
      {"HTTP 429 Too Many Requests", "rate_limit_exceeded"},
      {"status code: 401", "authentication_error"},
      {"status 401: rate limit reached", "rate_limit_exceeded"},
      {"status 401, then status 429", "authentication_error"},
      {"status 429, then status 401", "rate_limit_exceeded"},
      {"network error: request timed out", "network_error"},
      {"request_timeout", "request_timeout"},
      {R"({"code":"rate_limit_exceeded","message":"Failed to load configuration"})", "rate_limit_exceeded"},
      {R"({"code":"RATE_LIMIT_EXCEEDED"})", "rate_limit_exceeded"},
      {R"({"code":"backend","message":"Failed to load configuration"})", "workspace_configuration_error"},
      {R"({"code":"local_router_database_unavailable","detail":"database is locked"})", "local_router_database_locked"},
      {"local_router_database_unavailable: could not prepare", "local_router_database_unavailable"},
      {"codex: app-server transport closed: app-server closed its output", "chat_runtime_unavailable"},
      // A silent runtime's launch: a timed-out handshake is the runtime's failure, not the request's.
      {"the Codex app-server handshake did not finish: the runtime did not answer initialize within 60 seconds",
       "chat_runtime_unavailable"},
      {"maximum context length is 8192 tokens; app-server exited", "context_length_exceeded"},
      {"The provider rejected the request", "invalid_request"},
      {"invalid_requests", "backend"},
      {"\xC3\x89" "CHEC", "backend"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_support_error(c.text), c.code) << c.text;
}

// A runtime's output may carry a stray byte that is not UTF-8; the patterns still read the rest of it.
TEST(ClassifySupportError, TextWithBytesThatAreNotUtf8IsStillClassified) {
  struct Case {
    std::string text;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"HTTP 429 \xFF", "rate_limit_exceeded"},
      {"\xC3 status code: 401", "authentication_error"},
      {"local_router_database_unavailable: database is locked \x80", "local_router_database_locked"},
      {"\xFE The provider rejected the request", "invalid_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_support_error(c.text), c.code) << c.text;
}

TEST(PublicSupportError, StandsInForTheFailureAndKeepsItsRedactedText) {
  if (!platform::current_account_id()) (void)platform::set_account_context("support-test");
  ASSERT_TRUE(platform::current_account_id());
  SupportDiagnosticStore store;
  auto public_support_error = [&store](std::string_view thread, std::string_view failure) {
    return status::public_support_error(store, thread, failure);
  };
  auto find_support_diagnostic = [&store](std::string_view thread, const auth::personal::Uuid& id) {
    return store.find(thread, id);
  };
  testing::internal::CaptureStderr();
  const nlohmann::ordered_json first = public_support_error("th-9", "HTTP 429 from the provider");
  flush_log();
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.begin().key(), "code");
  EXPECT_EQ(first["code"], "rate_limit_exceeded");
  EXPECT_EQ(first["message"], "The operation could not be completed.");
  ASSERT_TRUE(first["error_id"].is_string());
  auto id = auth::personal::Uuid::parse(first["error_id"].get<std::string>());
  ASSERT_TRUE(id);
  auto kept = find_support_diagnostic("th-9", *id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message, "HTTP 429 from the provider");
  EXPECT_EQ(kept->code, "rate_limit_exceeded");
  EXPECT_TRUE(kept->occurred_at.ends_with("+00:00")) << kept->occurred_at;
  // The cause stays in the store alone: nothing of it reaches the log.
  EXPECT_EQ(logged.find("HTTP 429"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(id->to_string()), std::string::npos) << logged;

  // Its own text back: the same error, nothing kept twice.
  EXPECT_EQ(public_support_error("th-9", first.dump()), first);

  const auto long_failure = public_support_error("th-9", std::string(20'000, 'x'));
  auto long_kept = find_support_diagnostic("th-9", *auth::personal::Uuid::parse(long_failure["error_id"].get<std::string>()));
  ASSERT_TRUE(long_kept);
  EXPECT_EQ(long_kept->message.size(), 16383u);
  EXPECT_TRUE(long_kept->truncated);
}

std::string kept_text(std::string_view failure) {
  SupportDiagnosticStore store;
  const auto error = public_support_error(store, "th-r", failure);
  auto kept = store.find("th-r", *auth::personal::Uuid::parse(error["error_id"].get<std::string>()));
  return kept ? kept->message : "<nothing kept>";
}

TEST(SupportDiagnostic, RedactsLineByLine) {
  if (!platform::current_account_id()) (void)platform::set_account_context("support-test");
  struct Case {
    std::string failure;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc\r\n\r\ndef\r\n", "abc\n\ndef"},
      {"\n\nlate start", "late start"},
      {"before\nAuthorization: Bearer abc\nafter", "before\n[Sensitive diagnostic line omitted]\nafter"},
      {"open C:\\Users\\someone\\project\\notes.md failed", "open ~\\project\\notes.md failed"},
      {"/home/someone/x", "~/x"},
      {"key -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- done", "key [Private key omitted] done"},
      {"key -----BEGIN PRIVATE KEY-----\nMIIE\nrest", "key [Private key omitted]"},
      {"token sk-abcdef123 leaked", "[Sensitive diagnostic line omitted]"},
      {"fetch https://user:pw@example.test/x", "[Sensitive diagnostic line omitted]"},
      {"jwt eyJhbGciOi.eyJzdWIi", "[Sensitive diagnostic line omitted]"},
      {"plain failure", "plain failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_text(c.failure), c.kept) << c.failure;
  EXPECT_EQ(kept_text(std::string(16'382, 'a') + "\xC3\xA9"), std::string(16'382, 'a')) << "never half a character";
}

// Texts long enough to run the patterns into their match limits: what could not be searched is not kept.
TEST(SupportDiagnostic, WhatThePatternsCannotSearchIsOmitted) {
  if (!platform::current_account_id()) (void)platform::set_account_context("support-test");
  const std::string filler(1'500'000, 'a');
  EXPECT_EQ(kept_text("first line\nhttp://x?token=abc" + filler + "\nlast line"),
            "first line\n[Sensitive diagnostic line omitted]\nlast line");
  EXPECT_EQ(kept_text("load key\n-----BEGIN RSA PRIVATE KEY-----\nMIIEsecretbody\n" + filler),
            "load key\n[Private key omitted]");
}

// Lines built to make a backtracking search take time in the square of their length are still read whole.
TEST(SupportDiagnostic, RedactsHostileRepeatsOfAKeyMarker) {
  if (!platform::current_account_id()) (void)platform::set_account_context("support-test");
  std::string markers;
  while (markers.size() < 330'000) markers += "-----BEGIN ";
  EXPECT_EQ(kept_text("first\n" + markers + "PRIVATE KEY\nlast"), "first\n[Sensitive diagnostic line omitted]\nlast");
  std::string tokens;
  while (tokens.size() < 330'000) tokens += "eyJ-";
  EXPECT_EQ(kept_text("first\n" + tokens + ".x\nlast"), "first\n[Sensitive diagnostic line omitted]\nlast");
  // Too long for a backtracking search to finish within its limits, yet nothing sensitive: shown.
  while (markers.size() < 1'500'000) markers += "-----BEGIN ";
  EXPECT_TRUE(kept_text("first\n" + markers).starts_with("first\n-----BEGIN -----BEGIN "));
  while (tokens.size() < 1'500'000) tokens += "eyJ-";
  EXPECT_TRUE(kept_text(tokens).starts_with("eyJ-eyJ-"));
  EXPECT_EQ(kept_text("eyJ-eyJ x.y eyJ-a.b"), "[Sensitive diagnostic line omitted]");
  EXPECT_EQ(kept_text("eyJ-eyJ x.y eyJ-a."), "eyJ-eyJ x.y eyJ-a.");
  EXPECT_EQ(kept_text("note -----begin x private key"), "[Sensitive diagnostic line omitted]");
  EXPECT_EQ(kept_text("-----BEGIN x-y PRIVATE KEY"), "[Sensitive diagnostic line omitted]");
  EXPECT_EQ(kept_text("-----BEGIN PRIVATE KEY"), "[Sensitive diagnostic line omitted]");
  EXPECT_EQ(kept_text("private key then -----BEGIN x"), "private key then -----BEGIN x");
}

TEST(SupportDiagnostic, KeptForADayAndForTheNewest128) {
  if (!platform::current_account_id()) (void)platform::set_account_context("support-test");
  auto clock = std::make_shared<test::ManualClock>();
  SupportDiagnosticStore store(clock);
  auto public_support_error = [&store](std::string_view thread, std::string_view failure) {
    return status::public_support_error(store, thread, failure);
  };
  auto find_support_diagnostic = [&store](std::string_view thread, const auth::personal::Uuid& id) {
    return store.find(thread, id);
  };
  auto id_of = [](const nlohmann::ordered_json& error) {
    return *auth::personal::Uuid::parse(error["error_id"].get<std::string>());
  };
  const auto first = public_support_error("th-day", "status 401");
  EXPECT_EQ(first["code"], "authentication_error");
  EXPECT_TRUE(find_support_diagnostic("th-day", id_of(first)));
  EXPECT_FALSE(find_support_diagnostic("another-thread", id_of(first)));
  // A public error handed back whose record is known answers the record's code, stores nothing new.
  nlohmann::ordered_json relabelled = first;
  relabelled["message"] = "something else";
  const auto again = public_support_error("th-day", relabelled.dump());
  EXPECT_EQ(again["error_id"], first["error_id"]);
  EXPECT_EQ(again["code"], "authentication_error");
  clock->advance(std::chrono::seconds(86'399));
  EXPECT_TRUE(find_support_diagnostic("th-day", id_of(first)));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(find_support_diagnostic("th-day", id_of(first))) << "24 hours old";

  const auto oldest = public_support_error("th-day", "first of many");
  for (int i = 0; i < 127; ++i) (void)public_support_error("th-day", "failure " + std::to_string(i));
  EXPECT_TRUE(find_support_diagnostic("th-day", id_of(oldest)));
  (void)public_support_error("th-day", "the 129th");
  EXPECT_FALSE(find_support_diagnostic("th-day", id_of(oldest)));
  EXPECT_FALSE(SupportDiagnosticStore(clock).find("th-day", id_of(oldest))) << "each store keeps its own";
}

}  // namespace
}  // namespace tavrin::status
