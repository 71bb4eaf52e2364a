#include "app/single_instance.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/activation.hpp"
#include "app_test_support.hpp"
#include "core/task_handle.hpp"
#include "platform/single_instance.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_testing::eventually;
using shell_testing::Folders;

constexpr std::string_view kGenericText =
    "Tavrin could not establish secure activation. Quit any running Tavrin instances and try again.";
constexpr std::string_view kTimedOutText =
    "The running Tavrin instance did not respond in time. Wait for it to finish starting, or quit it from the "
    "tray, then try again.";
constexpr std::string_view kPermissionText =
    "Another Tavrin executable or an instance running with different permissions owns activation. Quit that "
    "instance, then start this copy again.";

auto in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

// ---- Wire format --------------------------------------------------------------------------------------------

TEST(ActivationCodec, EncodesCompactJsonAndDecodesItBack) {
  const ActivationRequest request{{"/opt/Tavrin/Tavrin", "ai.tavrin://oauth/callback?code=x", "Ärger \"quoted\".tavrinworkflow"},
                                  "/home/ü"};
  auto body = encode_activation(request);
  ASSERT_TRUE(body) << body.error().what();
  EXPECT_EQ(*body, R"([["/opt/Tavrin/Tavrin","ai.tavrin://oauth/callback?code=x","Ärger \"quoted\".tavrinworkflow"],"/home/ü"])");
  auto decoded = decode_activation(*body);
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(*decoded, request);
}

TEST(ActivationCodec, BodyLimitIsExactOnBothSides) {
  // `[["` + argument + `"],"/"]` is ten bytes around the argument.
  ActivationRequest at_limit{{std::string(kMaxActivationBody - 10, 'x')}, "/"};
  auto body = encode_activation(at_limit);
  ASSERT_TRUE(body) << body.error().what();
  EXPECT_EQ(body->size(), kMaxActivationBody);
  EXPECT_TRUE(decode_activation(*body));

  at_limit.arguments[0].push_back('x');
  auto over = encode_activation(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "Activation arguments exceed limit");
  EXPECT_EQ(over.error().code(), "invalid_input");
  auto refused = decode_activation(std::string(kMaxActivationBody + 1, ' '));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Activation arguments exceed limit");
  EXPECT_EQ(refused.error().code(), "invalid_data");
}

TEST(ActivationCodec, RefusesBodiesOfAnyOtherShape) {
  const struct {
    std::string_view body;
    std::string_view message;  // empty: the JSON reader's or the shape's error
  } cases[] = {
      {"", ""},
      {"not json", ""},
      {R"({"arguments":["a"]})", ""},
      {R"([["a"]])", ""},
      {R"([["a"],"/",1])", ""},
      {R"([["a",1],"/"])", ""},
      {R"(["a","/"])", ""},
      {R"([[],"/"])", "Invalid activation arguments"},
      {R"([["a\u0000b"],"/"])", "Invalid activation arguments"},
      {R"([["a"],"/tmp\u0000"])", "Invalid activation arguments"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_activation(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().code(), "invalid_data") << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().what(), c.message) << c.body;
    }
  }
}

TEST(ActivationRequestOfThisProcess, CarriesUnicodeTextOnly) {
  auto request = current_activation_request({"/opt/Tavrin", "bad\xff\xc0" "end", "ok é"});
  ASSERT_TRUE(request) << request.error().what();
  EXPECT_EQ(request->arguments,
            (std::vector<std::string>{"/opt/Tavrin", "bad\xEF\xBF\xBD\xEF\xBF\xBD" "end", "ok é"}));
  EXPECT_EQ(request->working_directory, fs::current_path().string());
  EXPECT_TRUE(encode_activation(*request));
}

// ---- Endpoint, errors, older instances ----------------------------------------------------------------------

TEST(ActivationEndpoint, OneKeyPerApplicationUserAndSession) {
  EXPECT_EQ(activation_instance_key("com.tavrin.desktop", "uid:1000", 3),
            "16bed237d582325d6d2ed5447513e4b628d3db0e5e9aced8b45ba044e2c65f05");
  EXPECT_NE(activation_instance_key("com.tavrin.desktop", "uid:1001", 3),
            activation_instance_key("com.tavrin.desktop", "uid:1000", 3));
  EXPECT_NE(activation_instance_key("com.tavrin.desktop", "uid:1000", 4),
            activation_instance_key("com.tavrin.desktop", "uid:1000", 3));

  Folders folders;
  auto endpoint = activation_endpoint("com.tavrin.desktop");
  ASSERT_TRUE(endpoint) << endpoint.error().what();
  EXPECT_EQ(endpoint->instance_key, activation_instance_key("com.tavrin.desktop", endpoint->identity.user_sid,
                                                            endpoint->identity.session_id));
  EXPECT_EQ(endpoint->socket_path.parent_path(), folders.data_root() / "runtime");
}

TEST(ActivationError, WordsTheFailureByItsKindAndKeepsTheDetails) {
  const struct {
    Error cause;
    std::string_view text;
  } cases[] = {
      {Error("Untrusted Tavrin activation peer", "permission_denied"), kPermissionText},
      {Error("connect: Permission denied", "errno:13"), kPermissionText},
      {Error("Tavrin activation timed out", "timed_out"), kTimedOutText},
      {Error("unexpected end of file", "unexpected_eof"), kGenericText},
      {Error("Invalid activation acknowledgement", "invalid_data"), kGenericText},
  };
  for (const auto& c : cases) {
    Error shown = activation_error(c.cause);
    EXPECT_EQ(shown.what(), std::string(c.text) + "\n\nDetails: " + c.cause.what());
    EXPECT_EQ(shown.code(), c.cause.code());
  }
}

TEST(OlderInstance, IsWaitedForUpToFourPauses) {
  const struct {
    int present_for;  // checks that still find the window
    int checks;
    bool ok;
  } cases[] = {{0, 1, true}, {2, 3, true}, {4, 5, true}, {5, 5, false}};
  for (const auto& c : cases) {
    int checks = 0;
    auto present = [&](std::string_view identifier) {
      EXPECT_EQ(identifier, "com.tavrin.desktop");
      return checks++ < c.present_for;
    };
    Status waited = wait_for_older_instance("com.tavrin.desktop", present, 1ms);
    EXPECT_EQ(waited.has_value(), c.ok) << c.present_for;
    EXPECT_EQ(checks, c.checks) << c.present_for;
    if (!c.ok) {
      EXPECT_EQ(waited.error().what(),
                "An older Tavrin instance is running. Quit it from the tray, then start this version again.");
    }
  }
}

// ---- The exchange over the socket ---------------------------------------------------------------------------

class ActivationExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = activation_endpoint("com.tavrin.desktop");
    ASSERT_TRUE(made) << made.error().what();
    endpoint_ = *made;
  }
  void TearDown() override { stop_listener(); }

  // Becomes the owner and serves the socket with a queue of `capacity`.
  void own(std::size_t capacity = kActivationQueueCapacity) {
    auto owned = acquire_or_forward_activation(endpoint_, request("/opt/Tavrin"));
    ASSERT_TRUE(owned && *owned) << (owned ? "handed over" : owned.error().what());
    auto [sender, receiver] = ActivationQueue::create(capacity);
    receiver_.emplace(std::move(receiver));
    listener_ = spawn_with_handle(folders_.executor(),
                                  serve_activation_requests(endpoint_, std::move(**owned), std::move(sender)));
  }
  void stop_listener() {
    listener_.abort();
    listener_.join_blocking();
  }
  static ActivationRequest request(std::string arg) { return ActivationRequest{{"/opt/Tavrin", std::move(arg)}, "/work"}; }

  Folders folders_;
  ActivationEndpoint endpoint_;
  TaskHandle listener_;
  std::optional<ActivationQueue::Receiver> receiver_;
};

TEST_F(ActivationExchangeTest, LaterStartsHandOverInOrderAndTheNextStartOwnsAfterTheOwnerStops) {
  own();
  for (std::string arg : {"first", "second"}) {
    auto handed = acquire_or_forward_activation(endpoint_, request(arg));
    ASSERT_TRUE(handed) << handed.error().what();
    EXPECT_FALSE(handed->has_value()) << "a later start never owns";
  }
  EXPECT_EQ(receiver_->receive(), request("first"));
  EXPECT_EQ(receiver_->receive(), request("second"));

  stop_listener();
  EXPECT_EQ(receiver_->receive(), std::nullopt) << "the consumer ends with the listener";
  auto next = acquire_or_forward_activation(endpoint_, request("third"));
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_TRUE(next->has_value());
}

TEST_F(ActivationExchangeTest, AFullQueueRefusesWithoutAcknowledging) {
  own();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(forward_activation(endpoint_, request(std::to_string(i)), in(2s))) << i;
  ::testing::internal::CaptureStderr();
  auto refused = acquire_or_forward_activation(endpoint_, request("33rd"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), std::string(kGenericText) + "\n\nDetails: unexpected end of file");
  EXPECT_NE(err.find("[single-instance] activation rejected: Activation queue unavailable\n"), std::string::npos) << err;
  EXPECT_EQ(receiver_->receive(), request("0"));
  EXPECT_TRUE(forward_activation(endpoint_, request("after"), in(2s))) << "room again after one was taken";
}

TEST_F(ActivationExchangeTest, BadClientsAreRejectedAndTheNextOneIsServed) {
  own();
  auto raw_exchange = [&](std::string_view bytes) {
    auto connection = platform::connect_activation_socket(endpoint_.socket_path, 2s);
    EXPECT_TRUE(connection) << connection.error().what();
    EXPECT_TRUE(connection->write_all(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), in(2s)));
    std::byte ack{};
    auto read = connection->read_exact(&ack, 1, in(2s));
    return read ? std::string("acknowledged") : read.error().code();
  };
  const std::string body = R"([[],"/"])";
  const struct {
    std::string bytes;
    std::string_view logged;
  } cases[] = {
      {std::string("\0\0\0\0", 4), "Invalid activation length"},
      {std::string("\x01\x00\x08\x00", 4), "Invalid activation length"},  // 524,289
      {std::string("\x08\0\0\0", 4) + body, "Invalid activation arguments"},
      {std::string("\x05\0\0\0", 4) + "[1,2]", "invalid type"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(raw_exchange(c.bytes), "unexpected_eof") << c.logged;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[single-instance] activation rejected: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
}

TEST_F(ActivationExchangeTest, ASilentClientHoldsTheOwnerForOneExchangeLimitAtMost) {
  // The owner's limit is short here; the waiting start keeps a long one, so only the owner's ends the wait.
  endpoint_.timings.exchange_limit = 500ms;
  own();
  auto silent = platform::connect_activation_socket(endpoint_.socket_path, 2s);
  ASSERT_TRUE(silent);
  ::testing::internal::CaptureStderr();
  Status served = forward_activation(endpoint_, request("after"), in(60s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(served) << served.error().what();
  EXPECT_EQ(err, "") << "a client that gave up is not logged";
  EXPECT_EQ(receiver_->receive(), request("after"));
}

TEST_F(ActivationExchangeTest, AClientTrustsOnlyAnOwnerThatAcknowledgesInTime) {
  auto owned = platform::acquire_activation_socket(endpoint_.socket_path);
  ASSERT_TRUE(owned && *owned);
  platform::ActivationServer& owner = **owned;

  // An owner answering anything but 1, after reading the whole request (prefix and body arrive in two
  // writes; answering after the first would break the client's second).
  auto encoded = encode_activation(request("x"));
  ASSERT_TRUE(encoded);
  std::thread answering([&] {
    auto connection = owner.accept(2s);
    ASSERT_TRUE(connection && *connection);
    std::vector<std::byte> whole(4 + encoded->size());
    EXPECT_TRUE((*connection)->read_exact(whole.data(), whole.size(), in(2s)));
    const std::byte two{2};
    EXPECT_TRUE((*connection)->write_all(&two, 1, in(2s)));
  });
  Status wrong = forward_activation(endpoint_, request("x"), in(2s));
  answering.join();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "Invalid activation acknowledgement");
  EXPECT_EQ(activation_error(wrong.error()).what(), std::string(kGenericText) + "\n\nDetails: Invalid activation acknowledgement");

  // An owner that never answers: the start gives up once its exchange limit passes.
  endpoint_.timings.exchange_limit = 50ms;
  auto silent = acquire_or_forward_activation(endpoint_, request("x"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().what(), std::string(kTimedOutText) + "\n\nDetails: Tavrin activation timed out");
}

// ---- The plugin ---------------------------------------------------------------------------------------------

struct PluginProbe {
  std::mutex mutex;
  std::vector<ActivationRequest> handled;
  std::vector<std::string> errors;
  int forwarded = 0;

  SingleInstanceHooks hooks(bool older_window = false) {
    return SingleInstanceHooks{
        .older_window_present = [older_window](std::string_view) { return older_window; },
        .show_startup_error = [this](const fw::AppHandle&, const std::string& text) {
          std::lock_guard lock(mutex);
          errors.push_back(text);
        },
        .exit_after_forward = [this](const fw::AppHandle&) {
          std::lock_guard lock(mutex);
          ++forwarded;
        },
        .on_activation = [this](const fw::AppHandle&, const ActivationRequest& request) {
          std::lock_guard lock(mutex);
          handled.push_back(request);
        },
    };
  }
  std::size_t handled_count() {
    std::lock_guard lock(mutex);
    return handled.size();
  }
};

Result<fw::Application> build_app(Folders& folders, PluginProbe& probe, std::vector<std::string> args,
                                  bool older_window = false) {
  fw::AppBuilder builder(fw::testing::main_window_config());
  builder.plugin(register_single_instance_plugin(probe.hooks(older_window)))
      .bridge(false)
      .args(std::move(args))
      .executor(folders.executor());
  return std::move(builder).build();
}

TEST(SingleInstancePlugin, ActivationsBeforeReadyAreHandledAfterItAndExitFreesTheSocket) {
  Folders folders;
  PluginProbe owner_probe;
  PluginProbe later_probe;
  auto owner = build_app(folders, owner_probe, {"/opt/Tavrin"});
  ASSERT_TRUE(owner) << owner.error().what();
  ASSERT_NE(owner->handle().try_state<SingleInstanceState>(), nullptr);

  for (std::string arg : {"one.tavrinworkflow", "ai.tavrin://oauth/callback"}) {
    auto later = build_app(folders, later_probe, {"/opt/Tavrin", arg});
    ASSERT_TRUE(later) << later.error().what();
    EXPECT_EQ(later->handle().try_state<SingleInstanceState>(), nullptr) << "a later start owns nothing";
  }
  EXPECT_EQ(later_probe.forwarded, 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(owner_probe.handled_count(), 0u) << "nothing is acted on before the application is ready";

  {
    shell_testing::RunningApp running(std::move(*owner));
    ASSERT_TRUE(eventually([&] { return owner_probe.handled_count() == 2; }));
    std::lock_guard lock(owner_probe.mutex);
    EXPECT_EQ(owner_probe.handled[0].arguments, (std::vector<std::string>{"/opt/Tavrin", "one.tavrinworkflow"}));
    EXPECT_EQ(owner_probe.handled[1].arguments, (std::vector<std::string>{"/opt/Tavrin", "ai.tavrin://oauth/callback"}));
    EXPECT_EQ(owner_probe.handled[0].working_directory, fs::current_path().string());
  }
  // The exit stopped the consumer waiting for the next activation and joined it.
  EXPECT_TRUE(eventually([] {
    const std::vector<std::string> names = test::other_thread_names();
    return std::find(names.begin(), names.end(), "activation") == names.end();
  }, 1s)) << "the activation consumer outlived the exit";
  PluginProbe next_probe;
  ASSERT_TRUE(eventually([&] {
    auto next = build_app(folders, next_probe, {"/opt/Tavrin"});
    auto state = next ? next->handle().try_state<SingleInstanceState>() : nullptr;
    if (state) state->listener.abort();  // never run, so no exit event stops it
    return state != nullptr;
  })) << "after the exit the next start owns the socket";
}

TEST(SingleInstancePlugin, AnOlderInstanceStopsTheStartWithTheErrorBox) {
  Folders folders;
  PluginProbe probe;
  auto app = build_app(folders, probe, {"/opt/Tavrin"}, /*older_window=*/true);
  ASSERT_FALSE(app);
  const std::string text =
      "Tavrin could not start.\n\nAn older Tavrin instance is running. Quit it from the tray, then start this version again.";
  EXPECT_EQ(probe.errors, std::vector<std::string>{text});
  EXPECT_NE(app.error().what().find("An older Tavrin instance is running."), std::string::npos);
}

}  // namespace
}  // namespace tavrin::app
