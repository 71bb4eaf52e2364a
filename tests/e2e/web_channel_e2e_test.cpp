// The signed-in program's browser channel over tavrin-bridge: the hub and its rendezvous file at start, the
// host manifests, and the status and repair commands.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStoreId = "abcdefghijklmnopabcdefghijklmnop";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebChannel : public SignedInDesktopTest {
 protected:
  WebChannel() : SignedInDesktopTest("web-channel-e2e", {{"DISPLAY", ""}, {"TAVRIN_STORE_EXTENSION_ID", kStoreId}}) {}

  fs::path home() const { return env_.at("HOME"); }
  fs::path rendezvous() const { return home() / ".tavrin" / "webchannel.json"; }
  std::vector<fs::path> manifests() const {
    const fs::path config = env_.at("XDG_CONFIG_HOME");
    return {home() / ".tavrin" / "nmhost-manifest.json",
            config / "microsoft-edge/NativeMessagingHosts/com.tavrin.nmhost.json",
            config / "google-chrome/NativeMessagingHosts/com.tavrin.nmhost.json",
            config / "chromium/NativeMessagingHosts/com.tavrin.nmhost.json"};
  }
  json command(const std::string& name) {
    const json answer = bridge({name, "{}"});
    EXPECT_EQ(answer.value("ok", false), true) << name << " " << answer.dump();
    return answer.value("result", json());
  }
};

TEST_F(WebChannel, StartsTheHubRegistersTheHostAndAnswersItsCommands) {
  ASSERT_TRUE(test::eventually([&] { return fs::exists(manifests().back()) && fs::exists(rendezvous()); }));
  const std::string text = read_text(rendezvous());
  const json record = json::parse(text);
  ASSERT_EQ(record.size(), 3u) << text;
  const std::string secret = record.value("secret", "");
  const int port = record.value("port", 0);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << text;
  EXPECT_EQ(text, "{\n  \"v\": 2,\n  \"port\": " + std::to_string(port) + ",\n  \"secret\": \"" + secret + "\"\n}");
  struct stat file{};
  struct stat folder{};
  ASSERT_EQ(::stat(rendezvous().c_str(), &file), 0);
  ASSERT_EQ(::stat(rendezvous().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_TRUE(test::eventually([&] {
    return read_text(err_).find("cua::web: extension hub listening on 127.0.0.1:" + std::to_string(port) + "\n") !=
           std::string::npos;
  })) << read_text(err_);

  const std::string host = test::built_program("tavrin-nmhost").string();
  const std::string manifest = "{\n  \"name\": \"com.tavrin.nmhost\",\n  \"description\": \"Tavrin browser channel native "
                               "host\",\n  \"path\": \"" + host + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": "
                               "[\n    \"chrome-extension://" + std::string(kStoreId) + "/\"\n  ]\n}";
  for (const fs::path& each : manifests()) EXPECT_EQ(read_text(each), manifest) << each;

  const json disconnected = {{"hub_running", true}, {"store_url", nullptr}, {"browsers", {
      {{"browser", "edge"}, {"label", "Microsoft Edge"}, {"registered", true}, {"connected", false}},
      {{"browser", "chrome"}, {"label", "Google Chrome"}, {"registered", true}, {"connected", false}}}}};
  EXPECT_EQ(command("web_channel_status"), disconnected);

  // A repair rewrites the same bytes: the running hub's port and secret, the same manifests.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(command("web_channel_register"), disconnected);
    EXPECT_EQ(read_text(rendezvous()), text);
    for (const fs::path& each : manifests()) EXPECT_EQ(read_text(each), manifest) << each;
  }
}

}  // namespace
}  // namespace tavrin::e2e
