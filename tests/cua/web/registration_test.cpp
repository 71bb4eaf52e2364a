// The native host's manifest in the browsers' folders and the channel status built from it.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "channel_peers.hpp"
#include "cua/web/channel_commands.hpp"
#include "cua/web/registration.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::web {
namespace {

namespace fs = std::filesystem;

using peers::read_text;

struct Desk {
  tavrin::test::TempDir root{"tavrin-nmhost-reg"};
  NativeHostServices services() const {
    NativeHostServices s;
    s.home_dir = [home = root.path() / "home"]() -> Result<fs::path> { return home; };
    s.config_home = [config = root.path() / "home" / ".config"]() -> Result<fs::path> { return config; };
    s.executable_path = [exe = root.path() / "bin" / "Tavrin"]() -> Result<fs::path> { return exe; };
    s.development_extension_id = "devdevdevdevdevdevdevdevdevdevde";
    return s;
  }
  fs::path host() const { return root.path() / "bin" / "tavrin-nmhost"; }
  fs::path chrome() const { return root.path() / "home/.config/google-chrome/NativeMessagingHosts/com.tavrin.nmhost.json"; }
  fs::path copy() const { return root.path() / "home/.tavrin/nmhost-manifest.json"; }
};

std::string manifest_for(const fs::path& host, const std::string& origins) {
  return "{\n  \"name\": \"com.tavrin.nmhost\",\n  \"description\": \"Tavrin browser channel native host\",\n  \"path\": \"" +
         host.string() + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": " + origins + "\n}";
}

TEST(NativeHostRegistration, WritesOneManifestForEveryBrowserFolder) {
  Desk desk;
  tavrin::test::ScopedEnv no_path("TAVRIN_NMHOST_PATH", std::nullopt);
  tavrin::test::ScopedEnv trust("TAVRIN_TRUST_DEV_EXTENSION", std::nullopt);
  {
    tavrin::test::ScopedEnv store("TAVRIN_STORE_EXTENSION_ID", std::nullopt);
    auto outcome = register_native_host(desk.services());
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(*outcome, (std::vector<std::pair<Browser, bool>>{{Browser::edge, true}, {Browser::chrome, true}}));
    EXPECT_EQ(read_text(desk.copy()), manifest_for(desk.host(), "[]"));
  }
  tavrin::test::ScopedEnv store("TAVRIN_STORE_EXTENSION_ID", std::string("storeidstoreidstoreidstoreidstor"));
  ASSERT_TRUE(register_native_host(desk.services()));
  const std::string expected = manifest_for(desk.host(), "[\n    \"chrome-extension://storeidstoreidstoreidstoreidstor/\"\n  ]");
  for (const fs::path& file : {desk.copy(), desk.chrome(),
                               desk.root.path() / "home/.config/chromium/NativeMessagingHosts/com.tavrin.nmhost.json",
                               desk.root.path() / "home/.config/microsoft-edge/NativeMessagingHosts/com.tavrin.nmhost.json"}) {
    EXPECT_EQ(read_text(file), expected) << file;
  }
  // No temporary file is left beside a manifest.
  for (const auto& entry : fs::directory_iterator(desk.chrome().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "com.tavrin.nmhost.json");
  }
}

TEST(NativeHostRegistration, AllowedIdsFollowTheEnvironment) {
  Desk desk;
  struct Case {
    std::optional<std::string> store;
    std::optional<std::string> trust;
    std::vector<std::string> ids;
  };
  const std::string dev = "devdevdevdevdevdevdevdevdevdevde";
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {std::string(""), std::string("1"), {dev}},
      {std::nullopt, std::string("true"), {dev}},
      {std::nullopt, std::string("TRUE"), {}},
      {std::nullopt, std::string("yes"), {}},
      {std::nullopt, std::string("1 "), {}},
      {dev, std::string("1"), {dev, dev}},
  };
  for (const Case& c : cases) {
    tavrin::test::ScopedEnv store("TAVRIN_STORE_EXTENSION_ID", c.store);
    tavrin::test::ScopedEnv trust("TAVRIN_TRUST_DEV_EXTENSION", c.trust);
    EXPECT_EQ(allowed_extension_ids(desk.services()), c.ids) << c.trust.value_or("-");
  }
}

TEST(WebChannelStatus, RegisteredNeedsAnExistingHostAndConnectedTheBrowsersName) {
  Desk desk;
  tavrin::test::ScopedEnv no_path("TAVRIN_NMHOST_PATH", std::nullopt);
  tavrin::test::ScopedEnv listing("TAVRIN_STORE_LISTING_URL", std::string(""));
  WebChannelServices services;
  services.native_host = desk.services();
  ASSERT_TRUE(register_native_host(services.native_host));
  // The manifest names a host that is not there yet.
  EXPECT_EQ(web_channel_status_json(build_web_channel_status(services)).dump(),
            R"({"hub_running":false,"store_url":null,"browsers":[)"
            R"({"browser":"edge","label":"Microsoft Edge","registered":false,"connected":false},)"
            R"({"browser":"chrome","label":"Google Chrome","registered":false,"connected":false}]})");
  fs::create_directories(desk.host().parent_path());
  std::ofstream(desk.host()) << "#!/bin/sh\n";
  fs::remove(desk.chrome());  // chromium's folder still serves Chrome
  const WebChannelStatus status = build_web_channel_status(services);
  EXPECT_TRUE(status.browsers[0].registered);
  EXPECT_TRUE(status.browsers[1].registered);
}

}  // namespace
}  // namespace tavrin::cua::web
