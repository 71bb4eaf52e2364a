// The WhatsApp adapter over the fake sidecar on the same JSON lines: pairing by QR code, the session kept in
// the encrypted store, registration of the transport, self-chat and bot messages to admission, sends under
// the delivery's wire id, logout and relinking, and a clean stop. The real sidecar starts, keeps its
// credentials in our store and fails clearly without a network.
#include "channels/inbound/whatsapp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "core/task_handle.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"
#include "fakes/fake_whatsapp_sidecar.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels::inbound {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeWhatsAppControl;

class WhatsAppAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("whatsapp-channel-test"));
    }
    const char* root = std::getenv("TAVRIN_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    source_ = root;
    runtime_.start(2);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(mutex_);
      for (const auto& line : lines_) std::cerr << "adapter said: " << line << "\n";
    }
    stop_.cancel();
    // A test that skipped before starting the adapter has nothing to wait for.
    if (started_) {
      EXPECT_TRUE(test::eventually([&] { return finished_.load(); }));
    }
    runtime_.stop();
  }

  fs::path store() const {
    return platform::profile_dir_for_user(*platform::current_account_id()).value() / "data" / "whatsapp.sqlite";
  }

  WhatsAppAdapterServices services() {
    WhatsAppAdapterServices s;
    s.pairing = pairing_;
    s.load_env = [this]() -> Task<Result<ChannelEnv>> {
      std::lock_guard lock(mutex_);
      if (env_failure_) co_return fail(*env_failure_);
      co_return env_;
    };
    s.sidecar.command = {"node", (source_ / "tests/fakes/fake_whatsapp_sidecar.mjs").string()};
    s.sidecar.env = {{"TAVRIN_FAKE_WHATSAPP_CONTROL", control_file_.string()}};
    s.register_adapter = [this](WhatsAppLink link, WhatsAppRegistrationSlot& slot) -> Task<Result<AdapterHandlePtr>> {
      if (!link.connected) co_return fail("WhatsApp is disconnected");
      if (!link.own_phone_address) co_return fail("WhatsApp has not confirmed its phone identity");
      auto held = co_await slot.handle.lock();
      if (*held && !(*held)->registration()->cancellation.cancelled()) co_return *held;
      Result<bool> self_chat = link.self_chat_mode();
      if (!self_chat) co_return std::unexpected(std::move(self_chat).error());
      const std::string digits = parse_whatsapp_address(*link.own_phone_address)->bare_user();
      ChannelIdentity identity{"whatsapp", digits + "@s.whatsapp.net", "+" + digits};
      auto registration = std::make_shared<AdapterRegistration>();
      registration->identity = identity;
      registration->transport = link.make_transport(identity, *self_chat);
      *held = std::make_shared<AdapterHandle>(registration, std::weak_ptr<ConversationService>());
      std::lock_guard lock(mutex_);
      transports_.push_back(registration->transport);
      co_return *held;
    };
    s.admit = [this](AdapterHandlePtr, RemoteMessage message) -> Task<Result<void>> {
      std::lock_guard lock(mutex_);
      ++admission_attempts_;
      if (admission_failure_) co_return fail(*admission_failure_);
      admitted_.push_back(message);
      co_return Result<void>{};
    };
    s.retire = [this](AdapterHandlePtr handle) -> Task<void> {
      handle->registration()->cancellation.cancel();
      ++retired_;
      co_return;
    };
    s.record_heartbeat = [this] { ++heartbeats_; };
    s.status_changed = [this] { ++status_events_; };
    s.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    s.log_warn = s.log_error = s.diagnostics;
    s.timings.logout_wait = std::chrono::milliseconds(1);
    s.timings.retry_first = std::chrono::milliseconds(1);
    s.timings.retry_cap = std::chrono::milliseconds(2);
    s.timings.send_limit = std::chrono::milliseconds(300);
    return s;
  }

  void start(std::optional<WhatsAppAdapterServices> given = std::nullopt) {
    auto task = [](WhatsAppAdapterServices s, CancelToken stop, std::atomic<bool>* finished) -> Task<void> {
      co_await whatsapp_adapter_task(std::move(s), stop);
      *finished = true;
    };
    spawn(runtime_.executor(), task(given ? std::move(*given) : services(), stop_, &finished_), "whatsapp adapter under test");
    started_ = true;
  }
  // Connects the test's control to the fake sidecar once the adapter has started it; with `pair_phone`,
  // links the own phone (15550102, LID 777) and waits for the transport registered for it.
  void connect(FakeWhatsAppControl& control, bool pair_phone = true) {
    ASSERT_TRUE(control.connect(control_file_));
    ASSERT_TRUE(test::eventually([&] { return !control.requests("start").empty(); }));
    if (!pair_phone) return;
    control.send({{"do", "pair"}, {"phone", "15550102:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
    ASSERT_TRUE(test::eventually([&] { return transport() != nullptr; }));
  }
  std::shared_ptr<ChannelTransport> transport() {
    std::lock_guard lock(mutex_);
    return transports_.empty() ? nullptr : transports_.back();
  }
  std::vector<RemoteMessage> admitted() {
    std::lock_guard lock(mutex_);
    return admitted_;
  }
  bool said(std::string_view line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool said_starting(std::string_view start) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(start); });
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return admission_attempts_;
  }

  test::TempDir temp_{"tavrin-waadapter"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
  fs::path control_file_ = temp_.path() / "control-port";
  fs::path source_;
  Runtime runtime_;
  CancelToken stop_;
  std::atomic<bool> finished_{false};
  bool started_ = false;
  std::shared_ptr<WhatsAppPairing> pairing_ = std::make_shared<WhatsAppPairing>([](std::string_view) {});
  std::mutex mutex_;
  ChannelEnv env_{{"WHATSAPP_ENABLED", "true"}};  // guarded by mutex_
  std::optional<std::string> env_failure_;        // guarded by mutex_: load_env fails with it
  std::vector<std::shared_ptr<ChannelTransport>> transports_;
  std::vector<RemoteMessage> admitted_;
  std::optional<std::string> admission_failure_;  // guarded by mutex_
  int admission_attempts_ = 0;                    // guarded by mutex_
  std::vector<std::string> lines_;
  std::atomic<int> retired_{0}, heartbeats_{0}, status_events_{0};
};

constexpr const char* kOwn = "15550102@s.whatsapp.net";

TEST_F(WhatsAppAdapter, PairsByQrSendsUnderTheWireIdAndRelinksAfterALogout) {
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control, false));
  EXPECT_FALSE(pairing_->snapshot().session_present);

  control.send({{"do", "qr"}, {"qr", "2@AbC,xyz,123,1"}});
  ASSERT_TRUE(test::eventually([&] { return pairing_->snapshot().qr_svg.has_value(); }));
  EXPECT_EQ(pairing_->snapshot().qr_svg, render_pairing_qr_svg("2@AbC,xyz,123,1"));

  control.send({{"do", "pair"}, {"phone", "15550102:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
  ASSERT_TRUE(test::eventually([&] { return transport() != nullptr; }));
  auto state = pairing_->snapshot();
  EXPECT_TRUE(state.paired);
  EXPECT_FALSE(state.qr_svg);
  EXPECT_EQ(transport()->identity(), (ChannelIdentity{"whatsapp", kOwn, "+15550102"}));
  // The credentials went to our store, which is encrypted.
  {
    std::ifstream file(store(), std::ios::binary);
    std::string head(15, '\0');
    file.read(head.data(), 15);
    EXPECT_NE(head, "SQLite format 3");
  }

  // A message the owner typed in the own chat is admitted under the phone-number identity.
  control.send({{"do", "message"}, {"id", "IN1"}, {"chat", "15550102@s.whatsapp.net"}, {"sender", "15550102@s.whatsapp.net"},
                {"fromMe", true}, {"timestamp", 1700000000}, {"message", {{"conversation", " hello "}}}});
  ASSERT_TRUE(test::eventually([&] { return admitted().size() == 1; }));
  RemoteMessage in = admitted()[0];
  EXPECT_EQ(in.conversation_key, kOwn);
  EXPECT_EQ(in.display_name, "+15550102 (you)");
  EXPECT_EQ(in.text, "hello");
  EXPECT_TRUE(in.is_self_chat);
  EXPECT_EQ(in.verified_aliases, (std::vector<std::string>{"777@lid"}));
  EXPECT_EQ(in.legacy_thread_id, "chan-whatsapp-15550102@s.whatsapp.net");
  EXPECT_EQ(in.source_timestamp, 1700000000000);
  EXPECT_EQ(in.source_metadata->dump(), R"({"mediaIndex":null,"senderAlt":null})");
  EXPECT_TRUE(std::holds_alternative<InboundAllowed>(run_current_thread(transport()->check_inbound(in))));

  // The reply goes out under the wire id fixed beforehand, and its echo is not taken as a prompt.
  auto wire = transport()->next_wire_id();
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 22u);
  EXPECT_TRUE(wire->starts_with("3EB0"));
  auto sent = run_current_thread(transport()->send({"d1", kOwn, "\xF0\x9F\xA4\x96 hi back", wire}));
  ASSERT_TRUE(std::holds_alternative<SendAccepted>(sent));
  EXPECT_EQ(std::get<SendAccepted>(sent).provider_id, *wire);
  EXPECT_EQ(std::get<SendAccepted>(sent).evidence, "local_recorded");
  ASSERT_TRUE(test::eventually([&] { return control.requests("send").size() == 1; }));
  auto sends = control.requests("send");
  EXPECT_EQ(sends[0]["messageId"], *wire);
  EXPECT_EQ(sends[0]["text"], "\xF0\x9F\xA4\x96 hi back");
  control.send({{"do", "message"}, {"id", *wire}, {"chat", kOwn}, {"sender", kOwn}, {"fromMe", true},
                {"message", {{"conversation", "\xF0\x9F\xA4\x96 hi back"}}}});
  // A view-once photo is admitted only as its refusal.
  control.send({{"do", "message"}, {"id", "IN2"}, {"chat", kOwn}, {"sender", kOwn}, {"fromMe", true},
                {"message", {{"viewOnceMessage", {{"message", {{"imageMessage", {{"caption", "x"}}}}}}}}}});
  ASSERT_TRUE(test::eventually([&] { return admitted().size() == 2; }));
  EXPECT_EQ(admitted()[1].source_message_id, "IN2");
  EXPECT_EQ(admitted()[1].refusal,
            "View-once attachments are not supported. Send a regular attachment if you want Tavrin to read it.");

  // A send with no answer within the limit may have left: uncertain, and not taken as our own id.
  control.send({{"do", "hold_sends"}});
  auto held = run_current_thread(transport()->send({"d5", kOwn, "slow", std::string("3EB0HELD")}));
  EXPECT_EQ(std::get<SendUnknown>(held).error, "WhatsApp send timed out after possible dispatch");
  control.send({{"do", "release_sends"}});

  // Sends without an id, to a non-address, or while reconnecting.
  auto no_id = run_current_thread(transport()->send({"d2", kOwn, "x", std::nullopt}));
  EXPECT_EQ(std::get<SendRejected>(no_id).error, "WhatsApp delivery has no persisted message ID");
  auto bad = run_current_thread(transport()->send({"d3", "not an address", "x", "3EB0X"}));
  EXPECT_EQ(std::get<SendRejected>(bad).error, "Invalid WhatsApp destination");
  EXPECT_EQ(run_current_thread(transport()->check_chat_authorization(kOwn)), std::nullopt);
  EXPECT_EQ(run_current_thread(transport()->check_chat_authorization("4911@s.whatsapp.net")),
            "WhatsApp self-chat can only address the linked owner");
  {
    std::lock_guard lock(mutex_);
    env_["WHATSAPP_MODE"] = "bot";
  }
  EXPECT_EQ(run_current_thread(transport()->check_chat_authorization(kOwn)), "WhatsApp configuration changed");
  EXPECT_EQ(std::get<InboundRefused>(run_current_thread(transport()->check_inbound(in))).reason,
            "WhatsApp configuration changed.");
  {
    std::lock_guard lock(mutex_);
    env_.erase("WHATSAPP_MODE");
  }
  control.send({{"do", "disconnect"}});
  ASSERT_TRUE(test::eventually([&] {
    return std::holds_alternative<SendNotDispatched>(run_current_thread(transport()->send({"d4", kOwn, "x", std::nullopt})));
  }));

  // A logout with code 1 ends the run: the registration is retired, the session discarded and a new
  // pairing begins; a second logout before that pairing makes the adapter give up.
  fs::remove(control_file_);
  control.send({{"do", "logout"}, {"code", 1}});
  ASSERT_TRUE(test::eventually([&] { return retired_.load() == 1; }));
  FakeWhatsAppControl relinking;
  ASSERT_NO_FATAL_FAILURE(connect(relinking, false));
  state = pairing_->snapshot();
  EXPECT_FALSE(state.paired);
  EXPECT_FALSE(state.session_present);
  relinking.send({{"do", "logout"}, {"code", 1}});
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  EXPECT_TRUE(pairing_->snapshot().stopped);
  EXPECT_FALSE(pairing_->snapshot().qr_svg);
}

// The sidecar writes null for a time it could not read as a number: a null time or flag reads as one not
// given (no time, not typed by the owner), and the handler goes on to the next message.
TEST_F(WhatsAppAdapter, ANullTimeOrFlagOfAMessageReadsAsNotGiven) {
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control));

  control.send({{"do", "message"}, {"id", "N1"}, {"chat", kOwn}, {"sender", kOwn}, {"fromMe", true},
                {"timestamp", nullptr}, {"message", {{"conversation", "no time"}}}});
  control.send({{"do", "message"}, {"id", "N2"}, {"chat", kOwn}, {"sender", kOwn}, {"fromMe", nullptr},
                {"timestamp", 1700000000}, {"message", {{"conversation", "not typed here"}}}});
  control.send({{"do", "message"}, {"id", "N3"}, {"chat", kOwn}, {"sender", kOwn}, {"fromMe", true},
                {"timestamp", 1700000001}, {"message", {{"conversation", "after them"}}}});
  ASSERT_TRUE(test::eventually([&] { return admitted().size() == 2; }));
  const std::vector<RemoteMessage> in = admitted();
  EXPECT_EQ(in[0].source_message_id, "N1");
  EXPECT_EQ(in[0].source_timestamp, 0);
  EXPECT_EQ(in[1].source_message_id, "N3");
  EXPECT_EQ(in[1].source_timestamp, 1700000001000);
}

// An answer whose "ok" is null is no success, and no throw out of the handler: a chat lookup answered so
// is tried again and its message still admitted; a send answered so may have left.
TEST_F(WhatsAppAdapter, ANullOkOfAnAnswerReadsAsNoSuccess) {
  {
    std::lock_guard lock(mutex_);
    env_ = {{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", "bot"}, {"WHATSAPP_ALLOWED_NUMBERS", "4911"}};
  }
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control));

  control.send({{"do", "map"}, {"lid", "888@lid"}, {"pn", "4911@s.whatsapp.net"}});
  control.send({{"do", "answer"}, {"op", "pn_for_lid"}, {"reply", {{"ok", nullptr}}}});
  control.send({{"do", "message"}, {"id", "L1"}, {"chat", "888@lid"}, {"sender", "888@lid"},
                {"senderAlt", "4911@s.whatsapp.net"}, {"fromMe", false}, {"message", {{"conversation", "hi"}}}});
  ASSERT_TRUE(test::eventually([&] { return admitted().size() == 1; }));
  EXPECT_EQ(admitted()[0].conversation_key, "4911@s.whatsapp.net");
  EXPECT_EQ(admitted()[0].verified_aliases, (std::vector<std::string>{"888@lid"}));
  EXPECT_TRUE(test::eventually([&] { return control.requests("pn_for_lid").size() == 2u; }))
      << "the lookup answered with a null was asked again";

  control.send({{"do", "answer"}, {"op", "send"}, {"reply", {{"ok", nullptr}}}});
  auto sent = run_current_thread(transport()->send({"d1", "4911@s.whatsapp.net", "x", std::string("3EB0NULL")}));
  EXPECT_TRUE(std::holds_alternative<SendUnknown>(sent));
}

// A run aborted where it stands (as the exit does to an adapter that outlasts its wait), while a transport
// still holds its client: the sidecar ends with it, so nothing more goes out through it.
TEST_F(WhatsAppAdapter, AnAbortedRunEndsItsSidecar) {
  auto task = [](WhatsAppAdapterServices s, CancelToken stop) -> Task<void> {
    co_await whatsapp_adapter_task(std::move(s), stop);
  };
  TaskHandle running = spawn_with_handle(runtime_.executor(), task(services(), stop_), "whatsapp adapter under test");
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control));
  running.abort();
  running.join_blocking();
  auto sent = run_current_thread(transport()->send({"d1", kOwn, "after the end", std::string("3EB0LATE")}));
  ASSERT_TRUE(std::holds_alternative<SendNotDispatched>(sent)) << "a send to the ended sidecar counted as possibly sent";
  EXPECT_EQ(std::get<SendNotDispatched>(sent).error, "WhatsApp is reconnecting");
}

TEST_F(WhatsAppAdapter, BotModeServesTheAllowListUnderPhoneIdentitiesAndOffersAFailedAdmissionAgain) {
  {
    std::lock_guard lock(mutex_);
    env_ = {{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", "bot"}, {"WHATSAPP_ALLOWED_NUMBERS", "+49 11, 555"}};
  }
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control));
  control.send({{"do", "map"}, {"lid", "888@lid"}, {"pn", "4911@s.whatsapp.net"}});
  auto message = [](const char* id, const char* chat, std::optional<std::string> alt, const char* push) {
    json entry = {{"do", "message"}, {"id", id}, {"chat", chat}, {"sender", chat}, {"fromMe", false},
                  {"pushName", push}, {"message", {{"conversation", "hi"}}}};
    if (alt) entry["senderAlt"] = *alt;
    return entry;
  };
  control.send(message("NO", "4999@s.whatsapp.net", std::nullopt, "Eve"));               // not on the list
  control.send(message("LID", "888@lid", "4911@s.whatsapp.net", "Ann"));                 // allowed through its alternate
  control.send(message("ALT", "999@lid", "4911@s.whatsapp.net", "  "));                  // no mapping: keyed by the alternate
  control.send(message("LOST", "555@lid", std::nullopt, "Lou"));                         // allowed, but no phone number
  ASSERT_TRUE(test::eventually([&] { return said("[whatsapp] skipped a message whose chat identity is unresolved"); }));
  // Each message is handled by a task of its own, so the two admissions may end in either order.
  ASSERT_TRUE(test::eventually([&] { return admitted().size() >= 2; }));
  auto in = admitted();
  ASSERT_EQ(in.size(), 2u);
  if (in[0].source_message_id != "LID") std::swap(in[0], in[1]);
  EXPECT_EQ(in[0].source_message_id, "LID");
  EXPECT_EQ(in[0].conversation_key, "4911@s.whatsapp.net");
  EXPECT_EQ(in[0].verified_aliases, (std::vector<std::string>{"888@lid"}));
  EXPECT_EQ(in[0].display_name, "Ann");
  EXPECT_FALSE(in[0].is_self_chat);
  EXPECT_EQ(in[0].legacy_thread_id, std::nullopt);
  EXPECT_EQ(in[0].source_metadata->dump(), R"({"mediaIndex":null,"senderAlt":"4911@s.whatsapp.net"})");
  EXPECT_EQ(in[1].conversation_key, "4911@s.whatsapp.net");
  EXPECT_EQ(in[1].verified_aliases, (std::vector<std::string>{"999@lid"}));
  EXPECT_EQ(in[1].display_name, "4911@s.whatsapp.net");  // a blank push name
  EXPECT_TRUE(std::holds_alternative<InboundAllowed>(run_current_thread(transport()->check_inbound(in[0]))));
  EXPECT_EQ(run_current_thread(transport()->check_chat_authorization("4911@s.whatsapp.net")), std::nullopt);
  EXPECT_EQ(run_current_thread(transport()->check_chat_authorization("4999@s.whatsapp.net")),
            "The WhatsApp destination is no longer allowed");

  // A failing admission is offered again, whatever its text, until it is stored.
  const int before = attempts();
  {
    std::lock_guard lock(mutex_);
    admission_failure_ = "The linked WhatsApp account is temporarily unavailable.";
  }
  control.send(message("BUSY", "4911@s.whatsapp.net", std::nullopt, "Ann"));
  ASSERT_TRUE(test::eventually([&] { return attempts() - before >= 12; }));
  EXPECT_TRUE(admitted().size() == 2u);
  {
    std::lock_guard lock(mutex_);
    admission_failure_.reset();
  }
  ASSERT_TRUE(test::eventually([&] { return admitted().size() == 3u; }));
  EXPECT_EQ(admitted().back().source_message_id, "BUSY");
  EXPECT_FALSE(said_starting("[whatsapp] dropped message"));
}

// Settings that cannot be read when the account connects register no transport: one built for a guessed
// mode would refuse every message of the stored one until the next run. The next message registers it.
TEST_F(WhatsAppAdapter, ConnectingWhileTheSettingsCannotBeReadLeavesTheTransportToTheNextMessage) {
  {
    std::lock_guard lock(mutex_);
    env_ = {{"WHATSAPP_ENABLED", "true"}, {"WHATSAPP_MODE", "bot"}, {"WHATSAPP_ALLOWED_NUMBERS", "4911"}};
    env_failure_ = "could not open the app database: locked";
  }
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control, false));
  control.send({{"do", "pair"}, {"phone", "15550102:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
  ASSERT_TRUE(test::eventually([&] {
    return said("[whatsapp] conversation transport unavailable: could not open the app database: locked");
  }));
  EXPECT_EQ(transport(), nullptr);

  {
    std::lock_guard lock(mutex_);
    env_failure_.reset();
  }
  control.send({{"do", "message"}, {"id", "B1"}, {"chat", "4911@s.whatsapp.net"}, {"sender", "4911@s.whatsapp.net"},
                {"fromMe", false}, {"pushName", "Ann"}, {"message", {{"conversation", "hi"}}}});
  ASSERT_TRUE(test::eventually([&] { return admitted().size() == 1; }));
  ASSERT_NE(transport(), nullptr);
  EXPECT_TRUE(std::holds_alternative<InboundAllowed>(run_current_thread(transport()->check_inbound(admitted()[0]))));
}

TEST_F(WhatsAppAdapter, AStoreThatCannotOpenGivesUpAndOnlyAStoreThatWasThereMayStillHoldTheAccount) {
  struct Case {
    Error failure;
    bool linked;
  };
  const Case cases[] = {
      {Error("the data folder is unavailable", std::string(kWhatsAppStorePathUnavailable)), false},
      {Error("could not open the WhatsApp session store: Could not open the WhatsApp session; existing data preserved"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.what());
    pairing_->reset();
    WhatsAppAdapterServices s = services();
    s.open_store = [failure = c.failure]() -> Task<Result<std::shared_ptr<WhatsAppSessionStore>>> {
      co_return std::unexpected(failure);
    };
    finished_ = false;
    start(std::move(s));
    ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
    const WhatsAppPairingState state = pairing_->snapshot();
    EXPECT_TRUE(state.stopped);
    EXPECT_EQ(state.linked, c.linked);
    EXPECT_EQ(state.error, std::optional<std::string>(c.failure.what()));
  }
}

// The session store closes with its run, also while a transport of that run is still held (a worker's send or
// download): a logout discards the files next, and a late close would take the next store's log file with it.
TEST_F(WhatsAppAdapter, TheSessionStoreClosesWithItsRunWhileATransportIsStillHeld) {
  auto opened = std::make_shared<std::weak_ptr<WhatsAppSessionStore>>();
  WhatsAppAdapterServices s = services();
  s.open_store = [opened]() -> Task<Result<std::shared_ptr<WhatsAppSessionStore>>> {
    auto opening = open_whatsapp_session_store();
    auto store = co_await std::move(opening);
    if (store) *opened = *store;
    co_return store;
  };
  start(std::move(s));
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control));
  ASSERT_FALSE(opened->expired());
  std::shared_ptr<ChannelTransport> held = transport();
  stop_.cancel();
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  EXPECT_TRUE(opened->expired()) << "the store stayed open after its run";
  held.reset();
}

// A start that fails after the sidecar linked the phone and showed a code ends everything the session began:
// its registration is retired, its code cleared, its sidecar ended; the failure says what failed, and the
// next start links as usual.
TEST_F(WhatsAppAdapter, AFailedStartEndsWhatTheSessionBeganAndTheNextStartWorks) {
  WhatsAppAdapterServices s = services();
  s.sidecar.env.emplace("TAVRIN_FAKE_WHATSAPP_START_FAILS", "the network is unreachable");
  start(std::move(s));
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  const WhatsAppPairingState failed = pairing_->snapshot();
  EXPECT_TRUE(failed.stopped);
  EXPECT_EQ(failed.error, std::optional<std::string>("could not start WhatsApp: the network is unreachable"));
  EXPECT_EQ(retired_.load(), 1) << "the registration the link made was left behind";
  ASSERT_NE(transport(), nullptr);
  auto sent = run_current_thread(transport()->send({"d1", kOwn, "after the end", std::string("3EB0LATE")}));
  ASSERT_TRUE(std::holds_alternative<SendNotDispatched>(sent)) << "a send to the ended sidecar counted as possibly sent";
  EXPECT_EQ(std::get<SendNotDispatched>(sent).error, "WhatsApp is reconnecting");
  EXPECT_EQ(pairing_->snapshot().qr_svg, std::nullopt);

  std::filesystem::remove(control_file_);  // the ended sidecar's port
  pairing_->reset();
  finished_ = false;
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control, false));
  control.send({{"do", "pair"}, {"phone", "15550102:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex_);
    return transports_.size() == 2;
  }));
  auto delivered = run_current_thread(transport()->send({"d2", kOwn, "hello again", std::string("3EB0NEXT")}));
  EXPECT_TRUE(std::holds_alternative<SendAccepted>(delivered));
}

// A client whose run has ended is not connected: a send that reaches its transport before the registration
// is retired went nowhere, and is retried rather than left for the user to decide whether it arrived.
TEST_F(WhatsAppAdapter, ASendAfterTheClientsRunEndedIsNotDispatched) {
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control));
  control.send({{"do", "end"}});
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  auto sent = run_current_thread(transport()->send({"d1", kOwn, "after the end", std::string("3EB0GONE")}));
  ASSERT_TRUE(std::holds_alternative<SendNotDispatched>(sent)) << sent.index();
  EXPECT_EQ(std::get<SendNotDispatched>(sent).error, "WhatsApp is reconnecting");
}

// After a logout the session files go only once the wait is over: a discard that fails gives up with its
// reason, and a stop during the wait leaves every file where it was.
TEST_F(WhatsAppAdapter, ALogoutDiscardsOnlyAfterItsWaitAndGivesUpWhenTheDiscardFails) {
  std::atomic<int> discards{0};
  auto logged_out_run = [&](WhatsAppAdapterServices s) {
    s.discard_session = [&discards]() -> Task<Status> {
      ++discards;
      co_return fail("could not remove whatsapp.sqlite-wal: Permission denied");
    };
    fs::remove(control_file_);
    finished_ = false;
    start(std::move(s));
    FakeWhatsAppControl control;
    ASSERT_NO_FATAL_FAILURE(connect(control, false));
    control.send({{"do", "logout"}, {"code", 1}});
    ASSERT_TRUE(test::eventually([&] { return pairing_->snapshot().relinking; }));
  };

  logged_out_run(services());
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  EXPECT_EQ(discards.load(), 1);
  EXPECT_TRUE(pairing_->snapshot().stopped);
  EXPECT_EQ(pairing_->snapshot().error,
            "could not discard the unlinked session: could not remove whatsapp.sqlite-wal: Permission denied");

  pairing_->reset();
  WhatsAppAdapterServices waiting = services();
  waiting.timings.logout_wait = std::chrono::hours(1);
  logged_out_run(std::move(waiting));
  stop_.cancel();
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  EXPECT_EQ(discards.load(), 1) << "a stop during the wait discards nothing";
  EXPECT_TRUE(fs::exists(store()));
  EXPECT_TRUE(fs::exists(store().string() + ".key"));
  EXPECT_FALSE(pairing_->snapshot().stopped);
}

// A client event that says what went wrong is said once and shown as the pairing's error; one that says
// nothing changes nothing.
TEST_F(WhatsAppAdapter, AClientFailureIsSaidAndShownAndANamelessOneIgnored) {
  start();
  FakeWhatsAppControl control;
  ASSERT_NO_FATAL_FAILURE(connect(control, false));
  control.send({{"do", "client_event"}, {"kind", "something else"}});
  control.send({{"do", "client_event"}, {"kind", "code_expired"}});
  const std::string sentence = "The pairing code expired before it was scanned.";
  ASSERT_TRUE(test::eventually([&] { return pairing_->snapshot().error == std::optional<std::string>(sentence); }));
  EXPECT_FALSE(pairing_->snapshot().paired);
  EXPECT_TRUE(said("[whatsapp] " + sentence));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) { return l.starts_with("[whatsapp] "); }),
            1);
}

// As the running program has it, with no line writers of its own: what the terminal and the log get.
TEST_F(WhatsAppAdapter, ATerminalLineCarriesItsTagOnceAndTheLogFilesItUnderTheAdapter) {
  struct ConsoleCapture : test::LogCapture {
    bool is_console() const override { return true; }
  };
  auto console = std::make_shared<ConsoleCapture>();
  auto log = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {console, log}}));
  WhatsAppAdapterServices s = services();
  s.diagnostics = s.log_error = s.log_warn = {};
  ::testing::internal::CaptureStderr();
  start(std::move(s));
  FakeWhatsAppControl control;
  const bool connected = control.connect(control_file_);
  if (connected) {
    control.send({{"do", "diag"}, {"line", "[whatsapp] connection failed: getaddrinfo ENOTFOUND web.whatsapp.com; retrying in 2s"}});
    control.send({{"do", "diag"}, {"line", "[whatsapp] connection failed: getaddrinfo ENOTFOUND web.whatsapp.com; retrying in 4s"}});
  }
  const bool failed = connected && test::eventually([&] { return pairing_->snapshot().error.has_value(); });
  stop_.cancel();
  const bool ended = test::eventually([&] { return finished_.load(); });
  const std::string terminal = ::testing::internal::GetCapturedStderr();
  shutdown_logging();
  ASSERT_TRUE(connected && failed && ended) << terminal;

  const std::string sentence =
      "WhatsApp could not connect: web.whatsapp.com could not be reached, its address could not be found. Check your "
      "internet connection; Tavrin keeps trying.";
  // The terminal: standard error and the log's console output.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < terminal.size(); at = end + 1) {
    end = terminal.find('\n', at);
    if (end == std::string::npos) end = terminal.size();
    if (const std::string line = terminal.substr(at, end - at); line.find("whatsapp") != std::string::npos) {
      lines.push_back(line);
    }
  }
  for (const std::string& line : console->lines()) {
    if (line.find("whatsapp") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"[whatsapp] " + sentence}) << "said once, with one tag";
  const std::string target(kWhatsAppLogTarget);
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{
                target + ": [whatsapp] " + sentence,
                target + ": [whatsapp] connection failed: getaddrinfo ENOTFOUND web.whatsapp.com; retrying in 2s",
                target + ": [whatsapp] connection failed: getaddrinfo ENOTFOUND web.whatsapp.com; retrying in 4s"}))
      << "the log keeps the sentence and every retry, under the adapter";
}

TEST_F(WhatsAppAdapter, TheRealSidecarKeepsItsCredentialsInOurStoreAndFailsClearlyOffline) {
  if (!fs::exists(source_ / "src/channels/inbound/whatsapp_sidecar/node_modules/@whiskeysockets/baileys")) {
    TAVRIN_PEER_MISSING(test::peer_missing("the WhatsApp sidecar's packages", "npm ci in scripts/setup"));
  }
  // A loopback port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  WhatsAppAdapterServices s = services();
  s.sidecar.command = {};
  s.sidecar.env = {{"TAVRIN_WHATSAPP_WS_URL", "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ws/chat"}};
  // What reaches the terminal apart from the log: the sidecar's lines other than its retries.
  auto terminal = std::make_shared<std::vector<std::string>>();
  auto terminal_mutex = std::make_shared<std::mutex>();
  s.diagnostics = [terminal, terminal_mutex](std::string_view line) {
    std::lock_guard lock(*terminal_mutex);
    terminal->emplace_back(line);
  };
  start(std::move(s));
  ASSERT_TRUE(test::eventually([&] { return said_starting("[whatsapp] connection failed: "); }));
  {
    std::lock_guard lock(*terminal_mutex);
    for (const std::string& line : *terminal) {
      EXPECT_FALSE(line.starts_with("[whatsapp] connection failed: ")) << "a retry is for the log alone: " << line;
    }
  }
  EXPECT_TRUE(said_starting("[whatsapp] WhatsApp could not connect: ")) << "the sentence is said, once";
  // The pairing state says why, as the log does.
  const std::optional<std::string> shown = pairing_->snapshot().error;
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with("WhatsApp could not connect: ")) << *shown;
  EXPECT_NE(shown->find("refused the connection"), std::string::npos) << *shown;
  stop_.cancel();
  ASSERT_TRUE(test::eventually([&] { return finished_.load(); }));
  EXPECT_FALSE(pairing_->snapshot().paired);

  auto store = run_current_thread(open_whatsapp_session_store());
  ASSERT_TRUE(store) << store.error().what();
  auto creds = run_current_thread((*store)->get("creds", {"creds"}));
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->count("creds"), 1u);
  EXPECT_NE(creds->at("creds").find("noiseKey"), std::string::npos);
  EXPECT_FALSE(fs::exists(source_ / "src/channels/inbound/whatsapp_sidecar/auth_info"));
}

// The echo test reads the ids the transport remembered: one list for the program, not one per adapter
// task, so that a restarted adapter still recognises the replies its predecessor sent.
TEST(WhatsAppProgramServices, EveryAdapterTaskOfTheProgramSharesTheRecentOutgoingIds) {
  platform::framework::AppBuilder builder(platform::framework::AppConfig{});
  builder.manage(std::make_shared<WhatsAppPairing>());
  builder.manage(std::make_shared<ChannelSettings>());
  const platform::framework::AppHandle app = builder.handle();
  WhatsAppAdapterServices first = production_whatsapp_services(app, {});
  first.recent->remember("3EB0SENTBEFORERESTART");
  WhatsAppAdapterServices second = production_whatsapp_services(app, {});
  EXPECT_TRUE(second.recent->contains("3EB0SENTBEFORERESTART"));
}

}  // namespace
}  // namespace tavrin::channels::inbound
