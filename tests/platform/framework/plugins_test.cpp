#include "platform/framework/plugins.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::platform::framework {
namespace {

using testing::RunningApp;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Shortcut, ParsesAliasesToOneCanonicalForm) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  const Case cases[] = {
      {"Escape", "Escape"},
      {"esc", "Escape"},
      {"CommandOrControl+Shift+k", "Ctrl+Shift+K"},
      {"shift + ctrl + K", "Ctrl+Shift+K"},
      {"Alt+F4", "Alt+F4"},
      {"Super+Space", "Super+Space"},
      {"F25", ""},
      {"F0", ""},
      {"Ctrl+", ""},
      {"Hyper+K", ""},
      {"", ""},
      {"Ctrl+Shift", ""},
  };
  for (const auto& c : cases) {
    auto parsed = Shortcut::parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
    }
  }
}

TEST(GlobalShortcuts, OnlyRegisteredShortcutsReachTheHandler) {
  std::mutex mutex;
  std::vector<std::pair<std::string, ShortcutState>> presses;
  Runtime runtime;  // the application's: its threads end before the test's variables go back
  runtime.start(1);
  AppBuilder builder(AppConfig{});
  builder.bridge(false).executor(runtime.executor()).plugin(global_shortcut_plugin([&](const AppHandle&, const Shortcut& s, ShortcutState state) {
    std::lock_guard lock(mutex);
    presses.emplace_back(s.to_string(), state);
  }));
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));
  auto shortcuts = running.handle().state<GlobalShortcuts>();

  ASSERT_TRUE(shortcuts->register_shortcut("Escape"));
  EXPECT_FALSE(shortcuts->register_shortcut("esc")) << "already registered under another spelling";
  EXPECT_FALSE(shortcuts->press("Shift+Escape"));
  ASSERT_TRUE(shortcuts->press("Escape"));
  ASSERT_TRUE(shortcuts->unregister("Escape"));
  EXPECT_FALSE(shortcuts->unregister("Escape"));
  EXPECT_FALSE(shortcuts->press("Escape"));

  running.on_main([] { return 0; });
  std::lock_guard lock(mutex);
  EXPECT_EQ(presses, (std::vector<std::pair<std::string, ShortcutState>>{{"Escape", ShortcutState::Pressed},
                                                                         {"Escape", ShortcutState::Released}}));
}

TEST(Dialogs, AnsweredByTheResponderOrThePresetAnswer) {
  Dialogs dialogs;
  {
    ScopedEnv preset("TAVRIN_DIALOG_ANSWER", "cancel");
    EXPECT_FALSE(dialogs.confirm("Quit?", "Really quit?"));
    dialogs.message("Tavrin startup error", "Tavrin could not start.", DialogKind::Error);
  }
  {
    ScopedEnv unset("TAVRIN_DIALOG_ANSWER", std::nullopt);
    EXPECT_TRUE(dialogs.confirm("Quit?", "Really quit?"));
  }
  dialogs.set_responder([](const DialogRequest& r) { return r.title != "Quit?"; });
  EXPECT_FALSE(dialogs.confirm("Quit?", "Really quit?"));

  auto history = dialogs.history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].request.type, DialogRequest::Type::Message);
  EXPECT_EQ(history[1].request.kind, DialogKind::Error);
  EXPECT_TRUE(history[1].answer) << "a message box only has OK";
  EXPECT_EQ((std::vector<bool>{history[0].answer, history[2].answer, history[3].answer}),
            (std::vector<bool>{false, true, false}));
}

class FakeLaunchAtLogin : public LaunchAtLoginStore {
 public:
  Result<bool> is_enabled() override {
    if (broken) return fail("unreadable");
    return command.has_value();
  }
  Status enable(const std::vector<std::string>& c) override {
    command = c;
    return {};
  }
  Status disable() override {
    command.reset();
    return {};
  }
  bool broken = false;
  std::optional<std::vector<std::string>> command;
};

class FakeSchemes : public SchemeRegistrar {
 public:
  Status register_scheme(std::string_view scheme, const std::vector<std::string>&) override {
    schemes.emplace_back(scheme);
    return {};
  }
  Result<bool> is_registered(std::string_view scheme) override {
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
  }
  std::vector<std::string> schemes;
};

// A program that runs for weeks notifies, asks and opens without end; what the plugins keep of it
// stays at the latest entries instead of growing with every one.
TEST(Plugins, KeepOnlyTheLatestOfWhatTheyDid) {
  const std::size_t n = kPluginHistoryLimit + 25;
  Notifications notifications;
  Dialogs dialogs;
  dialogs.set_responder([](const DialogRequest&) { return true; });
  Opener opener([](const std::string&) -> Status { return {}; });
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(notifications.show(Notification{"Tavrin", std::to_string(i)}).has_value());
    dialogs.message("Tavrin", std::to_string(i));
    ASSERT_TRUE(opener.open_url("https://tavrin.ai/" + std::to_string(i)).has_value());
  }
  const auto shown = notifications.shown();
  const auto history = dialogs.history();
  const auto opened = opener.opened();
  ASSERT_EQ(shown.size(), kPluginHistoryLimit);
  ASSERT_EQ(history.size(), kPluginHistoryLimit);
  ASSERT_EQ(opened.size(), kPluginHistoryLimit);
  const auto first_kept = std::to_string(n - kPluginHistoryLimit);
  EXPECT_EQ(shown.front().body, first_kept);
  EXPECT_EQ(shown.back().body, std::to_string(n - 1));
  EXPECT_EQ(history.front().request.text, first_kept);
  EXPECT_EQ(opened.front(), "https://tavrin.ai/" + first_kept);
  EXPECT_EQ(opened.back(), "https://tavrin.ai/" + std::to_string(n - 1));
}

TEST(OpenerAndShell, HandOverOnlyLinksAndFilesTheProgramMayOpen) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  const auto own_log = home.path() / "data" / "Tavrin" / "logs" / "Tavrin.log";
  const auto elsewhere = home.path() / "elsewhere.sh";
  std::filesystem::create_directories(own_log.parent_path());
  std::ofstream(own_log) << "log";
  std::ofstream(elsewhere) << "#!/bin/sh";
  // A link out of our folder leads elsewhere, and is judged by where it leads.
  std::filesystem::create_symlink(elsewhere, own_log.parent_path() / "link.sh");

  std::vector<std::string> launched;
  Runtime runtime;  // the application's: its threads end before the test's variables go back
  runtime.start(1);
  AppBuilder builder(AppConfig{});
  builder.bridge(false).executor(runtime.executor())
      .plugin(shell_plugin([&](const std::string& target) -> Status {
        launched.push_back("shell " + target);
        return {};
      }))
      .plugin(opener_plugin([&](const std::string& target) -> Status {
        launched.push_back("opener " + target);
        return {};
      }));
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));
  auto call = [&](std::string command, nlohmann::json args) {
    std::promise<std::pair<bool, nlohmann::json>> answered;
    running.handle().invoke(command, args, [&](bool ok, const nlohmann::json& v) { answered.set_value({ok, v}); });
    return answered.get_future().get();
  };
  const std::string link_refused =
      "Only web, mail and phone links (http, https, mailto, tel) can be opened outside Tavrin";
  const std::string path_refused = "Only an existing file or folder, named by its full path, can be opened";
  const std::string foreign_refused = "Tavrin opens only its own files and folders from its window";
  const struct {
    std::string command;
    nlohmann::json args;
    std::string refused;  // empty: handed over
  } cases[] = {
      {"plugin:opener|open_url", {{"url", "https://tavrin.ai/help?q=1"}}, ""},
      {"plugin:opener|open_url", {{"url", "mailto:help@tavrin.ai"}}, ""},
      {"plugin:opener|open_url", {{"url", "TEL:+15550100"}}, ""},
      {"plugin:shell|open", {{"path", "http://127.0.0.1:8080/"}}, ""},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, link_refused},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, link_refused},
      {"plugin:opener|open_url", {{"url", "ai.tavrin://auth/callback"}}, link_refused},
      {"plugin:opener|open_url", {{"url", "https://a.example/\n--help"}}, link_refused},
      {"plugin:opener|open_url", {{"url", "https:"}}, link_refused},
      {"plugin:opener|open_url", {{"url", "/etc/passwd"}}, link_refused},
      {"plugin:shell|open", {{"path", "smb://host/share"}}, link_refused},
      {"plugin:shell|open", {{"path", elsewhere.string()}}, link_refused},
      {"plugin:opener|open_path", {{"path", own_log.string()}}, ""},
      {"plugin:opener|open_path", {{"path", own_log.parent_path().string()}}, ""},
      {"plugin:opener|open_path", {{"path", elsewhere.string()}}, foreign_refused},
      {"plugin:opener|open_path", {{"path", (own_log.parent_path() / "link.sh").string()}}, foreign_refused},
      {"plugin:opener|open_path", {{"path", (own_log.parent_path() / ".." / ".." / ".." / "elsewhere.sh").string()}},
       foreign_refused},
      {"plugin:opener|open_path", {{"path", (own_log.parent_path() / "missing.txt").string()}}, path_refused},
      {"plugin:opener|open_path", {{"path", "logs/Tavrin.log"}}, path_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    launched.clear();
    auto [ok, answer] = call(c.command, c.args);
    if (c.refused.empty()) {
      EXPECT_TRUE(ok) << answer;
      EXPECT_EQ(launched.size(), 1u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(answer, c.refused);
      EXPECT_TRUE(launched.empty()) << "the handler never sees a refused target";
    }
  }
}

TEST(Plugins, ReachableAsStateAndThroughTheirCommands) {
  auto store = std::make_shared<FakeLaunchAtLogin>();
  auto schemes = std::make_shared<FakeSchemes>();
  std::vector<std::string> launched;
  std::mutex mutex;
  std::vector<std::vector<std::string>> links;
  Runtime runtime;  // the application's: its threads end before the test's variables go back
  runtime.start(1);
  AppBuilder builder(AppConfig{});
  builder.bridge(false).executor(runtime.executor())
      .plugin(notification_plugin())
      .plugin(opener_plugin([&](const std::string& target) -> Status {
        if (target.starts_with("HTTP://bad:")) return fail("no handler for " + target);
        launched.push_back(target);
        return {};
      }))
      .plugin(autostart_plugin({}, store))
      .plugin(deep_link_plugin({"ai.tavrin"}, schemes))
      .plugin(updater_plugin({{"https://downloads.example/public/stable/latest.json"}, "key"}));
  auto app = std::move(builder).build();
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));
  const AppHandle& handle = running.handle();

  auto call = [&](std::string command, nlohmann::json args) {
    std::promise<std::pair<bool, nlohmann::json>> answered;
    handle.invoke(command, args, [&](bool ok, const nlohmann::json& v) { answered.set_value({ok, v}); });
    return answered.get_future().get();
  };
  using Answer = std::pair<bool, nlohmann::json>;

  EXPECT_EQ(call("plugin:notification|notify", {{"title", "Tavrin"}, {"body", "Hello"}}), Answer(true, nullptr));
  handle.state<Notifications>()->set_failure("service down");
  EXPECT_EQ(call("plugin:notification|notify", {{"title", "Tavrin"}, {"body", "Again"}}), Answer(false, "service down"));
  EXPECT_EQ(handle.state<Notifications>()->shown(), (std::vector<Notification>{{"Tavrin", "Hello"}}));

  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://tavrin.ai"}}), Answer(true, nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "HTTP://bad:x"}}), Answer(false, "no handler for HTTP://bad:x"));
  EXPECT_EQ(handle.state<Opener>()->opened(), std::vector<std::string>{"https://tavrin.ai"});

  EXPECT_EQ(call("plugin:autostart|is_enabled", {}), Answer(true, false));
  EXPECT_EQ(call("plugin:autostart|enable", {}), Answer(true, nullptr));
  ASSERT_TRUE(store->command);
  EXPECT_EQ(store->command->size(), 1u) << "the program itself, without extra arguments";
  EXPECT_TRUE(*handle.state<AutoLaunchManager>()->is_enabled());
  store->broken = true;
  EXPECT_EQ(call("plugin:autostart|is_enabled", {}), Answer(false, "unreadable"));

  EXPECT_EQ(call("plugin:updater|check", {}), Answer(true, nullptr)) << "no update until the transport hooks in";

  EXPECT_EQ(schemes->schemes, std::vector<std::string>{"ai.tavrin"});
  auto deep_links = handle.state<DeepLinks>();
  deep_links->on_open_urls([&](const AppHandle&, const std::vector<std::string>& urls) {
    std::lock_guard lock(mutex);
    links.push_back(urls);
  });
  EXPECT_FALSE(deep_links->open_urls({"https://evil.example/ai.tavrin"}));
  ASSERT_TRUE(deep_links->open_urls({"AI.TAVRIN://auth/callback?code=1"}));
  running.on_main([] { return 0; });
  std::lock_guard lock(mutex);
  EXPECT_EQ(links, std::vector<std::vector<std::string>>{{"AI.TAVRIN://auth/callback?code=1"}});
}

}  // namespace
}  // namespace tavrin::platform::framework
