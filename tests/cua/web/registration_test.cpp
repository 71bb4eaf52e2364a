// The native host's manifest in the browsers' folders and the channel status built from it.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_peers.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "cua/web/channel_commands.hpp"
#include "cua/web/extension_dir.hpp"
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

// One browser whose folder cannot be made leaves the other written and no error; a profile folder that
// cannot be made stops the run before any browser is touched.
TEST(NativeHostRegistration, ABrowserThatCannotBeWrittenOnlyFailsItself) {
  Desk desk;
  tavrin::test::ScopedEnv no_path("TAVRIN_NMHOST_PATH", std::nullopt);
  tavrin::test::ScopedEnv store("TAVRIN_STORE_EXTENSION_ID", std::nullopt);
  tavrin::test::ScopedEnv trust("TAVRIN_TRUST_DEV_EXTENSION", std::nullopt);
  const fs::path config = desk.root.path() / "home/.config";
  fs::create_directories(config);
  for (const char* in_the_way : {"google-chrome", "chromium"}) std::ofstream(config / in_the_way) << "x";
  auto outcome = register_native_host(desk.services());
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(*outcome, (std::vector<std::pair<Browser, bool>>{{Browser::edge, true}, {Browser::chrome, false}}));
  const fs::path edge = config / "microsoft-edge/NativeMessagingHosts/com.tavrin.nmhost.json";
  EXPECT_EQ(read_text(edge), manifest_for(desk.host(), "[]"));
  // A browser folder made here holds the browser's profile once it runs: it is the user's alone.
  for (const fs::path& made : {edge.parent_path(), edge.parent_path().parent_path()}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }

  Desk blocked;
  std::ofstream(blocked.root.path() / "home") << "not a folder";
  NativeHostServices services = blocked.services();
  services.config_home = [config = blocked.root.path() / "config"]() -> Result<fs::path> { return config; };
  auto refused = register_native_host(services);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(blocked.root.path() / "config"));

  // A file where the profile's folder belongs fails as that folder's creation, before anything is written.
  Desk occupied;
  fs::create_directories(occupied.root.path() / "home");
  std::ofstream(occupied.root.path() / "home/.tavrin") << "not a folder";
  auto taken = register_native_host(occupied.services());
  ASSERT_FALSE(taken);
  EXPECT_EQ(outermost_message(taken.error()), std::error_code(EEXIST, std::system_category()).message());
  EXPECT_FALSE(fs::exists(occupied.root.path() / "home/.config"));

  // A manifest that cannot be written is named, and no browser is pointed at it.
  Desk unwritable;
  fs::create_directories(unwritable.copy() / "in-the-way");
  auto failed = register_native_host(unwritable.services());
  ASSERT_FALSE(failed);
  EXPECT_EQ(outermost_message(failed.error()), "write " + unwritable.copy().string());
  EXPECT_FALSE(fs::exists(unwritable.root.path() / "home/.config"));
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

// One start after another, each with its own environment: only the start that takes away what the last
// one allowed has something to say, and it still writes its (empty) manifest.
TEST(NativeHostRegistration, SaysWhenAStartWouldRevokeTheExtensionTheLastOneAllowed) {
  Desk desk;
  tavrin::test::ScopedEnv no_path("TAVRIN_NMHOST_PATH", std::nullopt);
  tavrin::test::ScopedEnv store("TAVRIN_STORE_EXTENSION_ID", std::nullopt);
  struct Start {
    std::optional<std::string> trust;
    bool says;
  };
  const Start starts[] = {{std::nullopt, false}, {std::string("1"), false}, {std::string("true"), false},
                          {std::nullopt, true},  {std::nullopt, false},     {std::string("1"), false}};
  int n = 0;
  for (const Start& start : starts) {
    tavrin::test::ScopedEnv trust("TAVRIN_TRUST_DEV_EXTENSION", start.trust);
    const std::optional<std::string> line = revoked_extensions_line(desk.services());
    EXPECT_EQ(line.has_value(), start.says) << "start " << n << ": " << line.value_or("");
    if (line) {
      EXPECT_NE(line->find("chrome-extension://devdevdevdevdevdevdevdevdevdevde/"), std::string::npos) << *line;
      EXPECT_NE(line->find("TAVRIN_TRUST_DEV_EXTENSION=1"), std::string::npos) << *line;
      EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
    }
    ASSERT_TRUE(register_native_host(desk.services()));
    const auto written = read_written_manifest(desk.services());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->host, desk.host());
    EXPECT_EQ(written->allowed_origins.size(), start.trust ? 1u : 0u) << "start " << n;
    ++n;
  }
  // A copy that is not ours reads as none, and has nothing to revoke.
  ASSERT_TRUE(atomic_write_file(desk.copy(), std::string_view("{\"allowed_origins\": [")));
  EXPECT_FALSE(read_written_manifest(desk.services()));
  EXPECT_FALSE(revoked_extensions_line(desk.services()));
}

// The id a browser gives the companion extension is the id the manifest allows: the one its key makes
// (the first 16 bytes of the key's SHA-256, each half-byte a letter from a to p).
TEST(NativeHostRegistration, TheDevelopmentIdIsTheCompanionExtensionsOwn) {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  auto text = read_file(fs::path(source ? source : ".") / "src" / "browser-extension" / "manifest.json", 1 << 20);
  ASSERT_TRUE(text) << text.error().what();
  const nlohmann::json manifest = nlohmann::json::parse(*text);
  auto key = base64_decode(manifest.at("key").get<std::string>());
  ASSERT_TRUE(key) << key.error().what();
  const Sha256Digest digest = sha256(*key);
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  EXPECT_EQ(id, default_native_host_services().development_extension_id);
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

TEST(BrowserExtensionDir, FirstShippedFolderWithAManifestEntryWins) {
  tavrin::test::TempDir temp("tavrin-extension-dir");
  const fs::path root = fs::canonical(temp.path());
  const fs::path program = root / "build" / "bin";
  const fs::path first = program / "resources" / "browser-extension";
  const fs::path second = program / "browser-extension";
  const fs::path third = root / "resources" / "browser-extension";
  struct Case {
    const char* name;
    std::vector<fs::path> manifests;  // folders given a manifest.json file
    std::vector<fs::path> bare;       // folders that exist without one
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"none", {}, {first, second, third}, std::nullopt},
      {"first over second", {first, second}, {}, first},
      {"a folder without a manifest is skipped", {second}, {first}, second},
      {"two levels up, resolved", {third}, {first}, third},
  };
  for (const Case& c : cases) {
    fs::remove_all(root / "build");
    fs::remove_all(root / "resources");
    fs::create_directories(program);
    for (const fs::path& dir : c.bare) fs::create_directories(dir);
    for (const fs::path& dir : c.manifests) {
      fs::create_directories(dir);
      std::ofstream(dir / "manifest.json") << "{}";
    }
    EXPECT_EQ(browser_extension_dir_beside(program), c.found) << c.name;
  }
  // Any entry of that name counts, not only a regular file.
  fs::remove_all(root / "resources");
  fs::create_directories(second / "manifest.json");
  EXPECT_EQ(browser_extension_dir_beside(program), std::optional<fs::path>(second));
}

}  // namespace
}  // namespace tavrin::cua::web
