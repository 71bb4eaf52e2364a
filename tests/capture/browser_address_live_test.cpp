// The browser's address as meeting detection reads it, from a real Firefox on a desktop of the test's own
// (Xvfb, session and accessibility buses, openbox; the suite runs alone, as the live desktop suites do).
// Firefox runs on a private profile whose every network road ends at a closed loopback port; the address
// is typed into its address bar, never visited.
#include <fstream>

#include <gtest/gtest.h>

#include "capture/accessibility.hpp"
#include "capture/meeting_detect.hpp"
#include "cua/computer/live_desktop.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"

namespace tavrin::capture {
namespace {

using cua::computer::testing::LiveDesktop;

constexpr const char* kPrefs = R"(user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.share_proxy_settings", true);
user_pref("network.proxy.socks_remote_dns", true);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
)";

TEST(LiveDesktopMeetingAddress, FirefoxsAddressBarIsReadOverTheAccessibilityBus) {
  TAVRIN_NEED_PROGRAMS({"firefox-esr", "firefox-esr"});
  if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
  LiveDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const std::filesystem::path profile = desktop.root() / "firefox";
  std::filesystem::create_directories(profile);
  std::ofstream(profile / "user.js") << kPrefs;

  // Firefox builds its accessibility tree only for a desktop that asks for one.
  const auto pid = desktop.start_app("/usr/bin/firefox-esr", {"--no-remote", "--profile", profile.string(), "about:blank"},
                                     {{"GNOME_ACCESSIBILITY", "1"}});
  ASSERT_TRUE(pid);
  const auto window = desktop.wait_for_window("firefox-esr");
  ASSERT_TRUE(window);
  const std::string address = "https://meet.google.com/ABC-defg-hij?authuser=0";
  const std::string id = std::to_string(window->id);
  ASSERT_EQ(desktop.run("xdotool", {"windowactivate", "--sync", id}).status, 0);
  std::optional<std::string> read;
  // The address bar takes keys once the window has settled; typing again replaces what it holds. The keys
  // go to the focused window through XTest: Firefox ignores keys sent to a window.
  ASSERT_TRUE(test::eventually([&] {
    (void)desktop.run("xdotool", {"key", "ctrl+l"});
    (void)desktop.run("xdotool", {"type", address});
    read = foreground_address_field(*desktop.context.desktop);
    return read == address;
  }, std::chrono::seconds(60))) << read.value_or("<none>");
  EXPECT_EQ(meeting_url_from_address(*read), "meet.google.com/abc-defg-hij");
}

}  // namespace
}  // namespace tavrin::capture
