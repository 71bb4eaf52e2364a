#include "channels/inbound/whatsapp_pairing.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::channels::inbound {
namespace {

TEST(WhatsAppPairingState, SerialisesEveryKeyInOrderWithNullForAbsentTexts) {
  struct Case {
    WhatsAppPairingState state;
    const char* json;
  } cases[] = {
      {{}, R"({"paired":false,"qr_svg":null,"error":null,"relinking":false,"stopped":false,"linked":false})"},
      {{.paired = true, .qr_svg = {}, .error = {}, .relinking = false, .stopped = false, .linked = true},
       R"({"paired":true,"qr_svg":null,"error":null,"relinking":false,"stopped":false,"linked":true})"},
      {{.paired = false, .qr_svg = "<svg a=\"1\"/>", .error = "Scan timed out", .relinking = true, .stopped = true,
        .linked = false},
       R"({"paired":false,"qr_svg":"<svg a=\"1\"/>","error":"Scan timed out","relinking":true,"stopped":true,"linked":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(whatsapp_pairing_state_json(c.state).dump(), c.json);
}

TEST(WhatsAppPairingState, ClearingTheQrCodeChangesNothingElse) {
  WhatsAppPairing record;
  WhatsAppPairingState pairing;
  pairing.qr_svg = "<svg/>";
  pairing.error = "Scan timed out";
  pairing.relinking = true;
  record.replace(pairing);

  record.set_qr_svg(std::nullopt);
  WhatsAppPairingState expected = pairing;
  expected.qr_svg.reset();
  EXPECT_EQ(record.snapshot(), expected);
  record.set_qr_svg(std::nullopt);  // nothing held: still the same state
  EXPECT_EQ(record.snapshot(), expected);
}

}  // namespace
}  // namespace tavrin::channels::inbound

namespace tavrin::channels::inbound {
namespace {

TEST(WhatsAppPairing, GivingUpShowsWhyAndKeepsTheRelinkQuiet) {
  std::vector<std::string> lines;
  struct Case {
    const char* name;
    WhatsAppPairingState before;
    WhatsAppRunOutcome outcome;
    std::optional<std::string> error;
  };
  auto state_with = [](bool relinking, std::optional<std::string> error) {
    WhatsAppPairingState state;
    state.relinking = relinking;
    state.error = std::move(error);
    return state;
  };
  auto ended = [](WhatsAppRunEnd end, std::optional<std::string> error, bool identity) {
    WhatsAppRunOutcome outcome;
    outcome.end = end;
    outcome.error = std::move(error);
    outcome.identity = identity;
    return outcome;
  };
  const Case cases[] = {
      {"no text, not relinking", {}, ended(WhatsAppRunEnd::exited, {}, true), "WhatsApp disconnected."},
      {"no text after a relink", state_with(true, {}), ended(WhatsAppRunEnd::logged_out, {}, false), std::nullopt},
      {"an earlier error stays", state_with(false, "Earlier."), ended(WhatsAppRunEnd::exited, {}, false), "Earlier."},
      {"the run's text wins", state_with(false, "Earlier."), ended(WhatsAppRunEnd::exited, "could not start WhatsApp: x", false),
       "could not start WhatsApp: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhatsAppPairing pairing([&](std::string_view line) { lines.emplace_back(line); });
    pairing.replace(c.before);
    pairing.mark_gave_up(c.outcome);
    const auto state = pairing.snapshot();
    EXPECT_TRUE(state.stopped);
    EXPECT_FALSE(state.paired);
    EXPECT_EQ(state.error, c.error);
    EXPECT_EQ(state.linked, c.outcome.identity);
    EXPECT_EQ(lines.back(), fmt::format("[whatsapp] giving up after {}; not reconnecting until Connect is chosen",
                                        whatsapp_run_end_name(c.outcome.end)));
  }
}

TEST(WhatsAppPairing, GivingUpReachesTheLogFileBesideTheTerminal) {
  auto file = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {file}}));
  testing::internal::CaptureStderr();
  WhatsAppPairing pairing;
  WhatsAppRunOutcome exited;
  exited.end = WhatsAppRunEnd::exited;
  pairing.mark_gave_up(exited);
  const std::string said = testing::internal::GetCapturedStderr();
  shutdown_logging();
  const std::string line = "[whatsapp] giving up after Exited; not reconnecting until Connect is chosen";
  EXPECT_EQ(said, line + "\n");
  EXPECT_EQ(file->lines(), std::vector<std::string>{line});
}

TEST(WhatsAppPairing, StateChangesTouchOnlyTheirFields) {
  WhatsAppPairing pairing;
  int events = 0;
  auto changed = [&] { ++events; };
  pairing.set_session_present(true, changed);
  pairing.set_session_present(true, changed);  // the same value: no event
  EXPECT_EQ(events, 1);
  pairing.set_qr_svg("<svg/>");
  pairing.set_unpaired("Broken.");
  pairing.mark_disconnected(std::nullopt, false);  // keeps the error, always clears the QR code
  auto state = pairing.snapshot();
  EXPECT_EQ(state.error, "Broken.");
  EXPECT_EQ(state.qr_svg, std::nullopt);
  EXPECT_TRUE(state.session_present);
  pairing.mark_disconnected("Gone.", true);
  state = pairing.snapshot();
  EXPECT_EQ(state.error, "Gone.");
  EXPECT_FALSE(state.session_present);
  pairing.mark_relinking();
  pairing.mark_connected();
  state = pairing.snapshot();
  EXPECT_TRUE(state.paired && state.session_present && !state.relinking && !state.error);
}

TEST(WhatsAppPairing, ClientEventsReadAsTheirSentences) {
  struct Case {
    nlohmann::json event;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {{{"kind", "pairing_rejected"}, {"reason", "bad"}}, "WhatsApp rejected pairing: bad"},
      {{{"kind", "code_expired"}}, "The pairing code expired before it was scanned."},
      {{{"kind", "temp_ban"}, {"seconds", 0}}, "WhatsApp temporarily banned this account for 1 minute."},
      // A duration the sidecar could not read (null) is none given, not a throw out of the line reader.
      {{{"kind", "temp_ban"}, {"seconds", nullptr}}, "WhatsApp temporarily banned this account for 1 minute."},
      {{{"kind", "temp_ban"}, {"seconds", 3599}}, "WhatsApp temporarily banned this account for 60 minutes."},
      {{{"kind", "temp_ban"}, {"seconds", 61.9}}, "WhatsApp temporarily banned this account for 2 minutes."},
      // The longest ban the integer holds still reads in hours; one that is no count of seconds is none given.
      {{{"kind", "temp_ban"}, {"seconds", std::numeric_limits<int64_t>::max()}},
       "WhatsApp temporarily banned this account for 2562047788015216 hours."},
      {{{"kind", "temp_ban"}, {"seconds", std::numeric_limits<double>::quiet_NaN()}},
       "WhatsApp temporarily banned this account for 1 minute."},
      {{{"kind", "temp_ban"}, {"seconds", std::numeric_limits<double>::infinity()}},
       "WhatsApp temporarily banned this account for 1 minute."},
      {{{"kind", "temp_ban"}, {"seconds", 1e300}}, "WhatsApp temporarily banned this account for 1 minute."},
      {{{"kind", "temp_ban"}, {"seconds", std::numeric_limits<uint64_t>::max()}},
       "WhatsApp temporarily banned this account for 1 minute."},
      {{{"kind", "temp_ban"}, {"seconds", 7200}, {"reason", "spam"}}, "WhatsApp temporarily banned this account for 2 hours: spam"},
      {{{"kind", "connect_failure"}, {"reason", "403"}}, "WhatsApp rejected the connection (403)."},
      {{{"kind", "connect_failure"}, {"reason", "403"}, {"message", "no"}}, "WhatsApp rejected the connection (403): no"},
      {{{"kind", "stream_closed"}, {"code", 515}}, "WhatsApp closed the pairing stream (515)."},
      {{{"kind", "something else"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_whatsapp_client_event(c.event), c.sentence) << c.event.dump();
  EXPECT_EQ(whatsapp_ban_duration_text(59), "1 minute");
  EXPECT_EQ(whatsapp_ban_duration_text(61), "2 minutes");
  EXPECT_EQ(whatsapp_ban_duration_text(3601), "2 hours");
  EXPECT_EQ(describe_whatsapp_logout("401", {}), "WhatsApp logged this device out (401).");
  EXPECT_EQ(describe_whatsapp_logout("401", {std::nullopt, "removed"}), "WhatsApp logged this device out (401): removed");
  EXPECT_EQ(describe_whatsapp_logout("401", {std::nullopt, std::nullopt}), "WhatsApp logged this device out (401).");
  EXPECT_EQ(describe_whatsapp_logout("401", {"", "removed"}), "WhatsApp logged this device out (401):  removed");
}

// The sidecar's retried connection failures reach the pairing state as a sentence; other lines do not.
TEST(WhatsAppPairing, ConnectionFailuresReadAsTheirSentences) {
  // As the sidecar writes it, tagged.
  EXPECT_EQ(describe_whatsapp_connection_failure("[whatsapp] connection failed: WebSocket Error (getaddrinfo ENOTFOUND "
                                                 "web.whatsapp.com) (408); retrying in 2 s"),
            "WhatsApp could not connect: web.whatsapp.com could not be reached, its address could not be found. "
            "Check your internet connection; Tavrin keeps trying.");
  EXPECT_EQ(describe_whatsapp_connection_failure("connection failed: Stream Errored (unknown); retrying in 1 s"),
            "WhatsApp could not connect. Tavrin keeps trying; if this goes on, choose Connect again in Settings "
            "\u2192 Messaging.");
  EXPECT_EQ(describe_whatsapp_connection_failure("connected as 123"), std::nullopt);

  WhatsAppPairing pairing;
  pairing.set_unpaired(*describe_whatsapp_connection_failure("connection failed: connect ECONNREFUSED 1.2.3.4:443"));
  EXPECT_EQ(pairing.snapshot().error,
            "WhatsApp could not connect: its server refused the connection. Check your internet connection; Tavrin "
            "keeps trying.");
}

TEST(WhatsAppPairing, TheQrCodeReadsBackAsItsText) {
  TAVRIN_NEED_PROGRAMS({"rsvg-convert", "librsvg2-bin"}, {"zbarimg", "zbar-tools"});
  auto svg = render_pairing_qr_svg("2@AbC,xyz,123,1");
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("#000000"), std::string::npos);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "qr.svg") << *svg; }
  auto png = test::run_program("rsvg-convert", {"-o", (dir / "qr.png").string(), (dir / "qr.svg").string()});
  ASSERT_EQ(png.status, 0u) << png.err;
  auto read = test::run_program("zbarimg", {"--quiet", "--raw", (dir / "qr.png").string()});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(read.status, 0u) << read.err;
  EXPECT_EQ(read.out, "2@AbC,xyz,123,1\n");
}

}  // namespace
}  // namespace tavrin::channels::inbound
