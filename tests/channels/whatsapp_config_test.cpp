// The WhatsApp keys of channels.env as the adapter reads them, the allow-list matching and the mode gate.
#include "channels/inbound/whatsapp_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/whatsapp.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels::inbound {
namespace {

TEST(WhatsAppConfig, TheSettingsDecideWhetherTheAdapterRunsAndWhatTheViewShows) {
  struct Case {
    ChannelEnv env;
    bool enabled;
    const char* view;
  };
  const Case cases[] = {
      {{}, false, R"({"mode":"self-chat","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "  true "}}, true, R"({"mode":"self-chat","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "True"}}, false, R"({"mode":"self-chat","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "1"}}, false, R"({"mode":"self-chat","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", "BOT"}}, true, R"({"mode":"self-chat","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", " bot "}, {"WHATSAPP_ALLOWED_NUMBERS", " , ,"}},
       false, R"({"mode":"bot","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", "bot"}, {"WHATSAPP_ALLOWED_NUMBERS", "abc"}},
       true, R"({"mode":"bot","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", "bot"}}, false, R"({"mode":"bot","allowed":[]})"},
      {{{"WHATSAPP_ENABLED", "true"},
        {"WHATSAPP_MODE", "bot"},
        {"WHATSAPP_ALLOWED_NUMBERS", "+1 (555) 010-2030, 4915112345678:12@s.whatsapp.net"}},
       true, R"({"mode":"bot","allowed":["15550102030","4915112345678"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.env).dump());
    EXPECT_EQ(whatsapp_enabled_in_env(c.env), c.enabled);
    EXPECT_EQ(whatsapp_settings_json(whatsapp_settings_from_env(c.env)).dump(), c.view);
  }
}

TEST(WhatsAppConfig, AddressesMatchTheAllowListByTheirDigitsWhateverTheirForm) {
  const ChannelEnv env = {{"WHATSAPP_ALLOWED_NUMBERS", "+1 555 0102, 4915112345678:3@s.whatsapp.net,"}};
  const auto entries = whatsapp_allowed_entries(env);
  EXPECT_EQ(entries, (std::vector<std::string>{"+1 555 0102", "4915112345678:3@s.whatsapp.net", ""}));
  EXPECT_TRUE(whatsapp_number_matches("15550102@s.whatsapp.net", entries));
  EXPECT_TRUE(whatsapp_number_matches("4915112345678:7@s.whatsapp.net", entries));
  EXPECT_FALSE(whatsapp_number_matches("@s.whatsapp.net", entries));  // no digits never match, not even ""
  EXPECT_FALSE(whatsapp_number_matches("99@lid", entries));
  EXPECT_FALSE(whatsapp_number_matches("15550102@s.whatsapp.net", {}));
  EXPECT_FALSE(whatsapp_sender_allowed("99@lid", std::nullopt, entries));
  EXPECT_TRUE(whatsapp_sender_allowed("99@lid", "15550102@s.whatsapp.net", entries));

  const nlohmann::json metadata = {{"senderAlt", "1@s.whatsapp.net"}, {"mediaIndex", nullptr}};
  EXPECT_EQ(whatsapp_sender_alt(&metadata), "1@s.whatsapp.net");
  const nlohmann::json other = {{"senderAlt", 5}};
  EXPECT_EQ(whatsapp_sender_alt(&other), std::nullopt);
  EXPECT_EQ(whatsapp_sender_alt(nullptr), std::nullopt);
}

TEST(WhatsAppConfig, TheModeGateTakesOnlyWhatEachModeServes) {
  const std::string own = "15550102@s.whatsapp.net";
  const WhatsAppMessageFacts typed{.chat = own, .sender = own, .sender_alt = {}, .from_me = true, .is_group = false,
                                   .id = "A1", .body = "hello", .own_phone = own, .own_lid = "777@lid"};
  RecentOutgoingIds recent;
  recent.remember("SENT1");
  struct Case {
    const char* name;
    WhatsAppMessageFacts facts;
    bool self_chat;
    bool accepted;
  };
  auto with = [&](auto change) {
    WhatsAppMessageFacts facts = typed;
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"typed in the own chat", typed, true, true},
      {"the own chat under its LID", with([](auto& f) { f.chat = "777@lid"; }), true, true},
      {"our own reply coming back", with([](auto& f) { f.id = "SENT1"; }), true, false},
      {"a robot-prefixed body", with([](auto& f) { f.body = "  \xF0\x9F\xA4\x96 done"; }), true, false},
      {"a body shorter than the prefix", with([](auto& f) { f.body = "\xF0\x9F\xA4\x96"; }), true, true},
      {"someone else in a direct chat", with([](auto& f) { f.chat = "4911@s.whatsapp.net"; f.from_me = false; }), true, false},
      {"the account writing to another chat", with([](auto& f) { f.chat = "4911@s.whatsapp.net"; }), true, false},
      {"a direct message in bot mode", with([](auto& f) { f.chat = "4911@s.whatsapp.net"; f.from_me = false; }), false, true},
      {"the account's own message in bot mode", typed, false, false},
      {"a group", with([](auto& f) { f.chat = "123-456@g.us"; f.from_me = false; }), false, false},
      {"the status feed", with([](auto& f) { f.chat = "status@broadcast"; f.from_me = false; }), false, false},
      {"a newsletter", with([](auto& f) { f.chat = "1@newsletter"; }), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whatsapp_message_acceptable(c.facts, c.self_chat, recent), c.accepted);
  }
}

TEST(WhatsAppConfig, TheRecentIdsKeepTheLast256) {
  RecentOutgoingIds recent;
  for (int i = 0; i < 257; ++i) recent.remember("id" + std::to_string(i));
  EXPECT_FALSE(recent.contains("id0"));
  EXPECT_TRUE(recent.contains("id1"));
  EXPECT_TRUE(recent.contains("id256"));
  EXPECT_EQ(recent.ids().size(), 256u);
}

// Turning WhatsApp on with a sidecar that cannot run fails there, with the mend, and saves nothing.
TEST(WhatsAppConfig, ASidecarThatCannotRunRefusesTurningItOn) {
  auto saved = std::make_shared<bool>(false);
  WhatsAppCommandServices services;
  services.save_env = [saved](std::vector<ChannelEnvChange>) -> Task<Status> {
    *saved = true;
    co_return Status{};
  };
  services.sidecar_missing = [] { return std::optional<std::string>("the packages are missing: run scripts/setup"); };
  Status written = run_current_thread(write_whatsapp_config(services, "self-chat", {}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().what(), "the packages are missing: run scripts/setup");
  EXPECT_FALSE(*saved);
  services.sidecar_missing = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(run_current_thread(write_whatsapp_config(services, "self-chat", {})));
  EXPECT_TRUE(*saved);
}

// What the settings commands save and which adapter steps they take, in order, on each path.
TEST(WhatsAppConfig, TheSettingsCommandsSaveThenRestartAndUnlinkOnlyAfterTheStop) {
  auto steps = std::make_shared<std::vector<std::string>>();
  auto discard = std::make_shared<Status>();
  WhatsAppCommandServices services;
  services.save_env = [steps](std::vector<ChannelEnvChange> changes) -> Task<Status> {
    std::string line = "save";
    for (const ChannelEnvChange& c : changes) line += " " + c.key + "=" + c.value.value_or("-");
    steps->push_back(line);
    co_return Status{};
  };
  // What runs inside the stop runs before anything may start the adapter again.
  services.stop_adapter = [steps](std::function<Task<Status>()> while_stopped) -> Task<Status> {
    steps->push_back("stop");
    Task<Status> step = while_stopped();
    Status done = co_await std::move(step);
    steps->push_back("startable");
    co_return done;
  };
  services.restart_adapter = [steps]() -> Task<void> { steps->push_back("restart"); co_return; };
  services.start_adapters = [steps]() -> Task<void> { steps->push_back("start"); co_return; };
  services.discard_session = [steps, discard]() -> Task<Status> { steps->push_back("discard"); co_return *discard; };

  EXPECT_EQ(run_current_thread(write_whatsapp_config(services, "Bot", {"123"})).error().what(),
            "Mode must be 'bot' or 'self-chat'.");
  EXPECT_TRUE(steps->empty()) << "refused before anything is saved or restarted";
  ASSERT_TRUE(run_current_thread(write_whatsapp_config(services, "self-chat", {"ab", "@1"})));
  ASSERT_TRUE(run_current_thread(write_whatsapp_config(services, "self-chat", {"ab", "@1"})));
  const std::string self_chat = "save WHATSAPP_ENABLED=true WHATSAPP_MODE=self-chat WHATSAPP_ALLOWED_NUMBERS=-";
  EXPECT_EQ(*steps, (std::vector<std::string>{self_chat, "restart", self_chat, "restart"}));

  steps->clear();
  services.pairing->set_qr_svg("<svg/>");
  *discard = fail("could not remove /p/whatsapp.sqlite: Permission denied");
  EXPECT_EQ(run_current_thread(unlink_whatsapp(services)).error().what(),
            "could not remove /p/whatsapp.sqlite: Permission denied");
  EXPECT_EQ(*steps, (std::vector<std::string>{"stop", "discard", "startable", "start"})) << "the old session runs again";
  EXPECT_TRUE(services.pairing->snapshot().qr_svg) << "the pairing state stays when nothing was unlinked";

  steps->clear();
  *discard = Status{};
  ASSERT_TRUE(run_current_thread(unlink_whatsapp(services)));
  EXPECT_EQ(*steps, (std::vector<std::string>{"stop", "discard",
                                               "save WHATSAPP_ENABLED=- WHATSAPP_MODE=- WHATSAPP_ALLOWED_NUMBERS=-",
                                               "startable"}))
      << "the settings are gone before another pass could start the adapter";
  EXPECT_EQ(services.pairing->snapshot(), WhatsAppPairingState{});
}

}  // namespace
}  // namespace tavrin::channels::inbound
