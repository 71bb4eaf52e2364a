// The WhatsApp channel in the running program over tavrin-bridge, with the fake sidecar on its JSON lines:
// the settings refusals, a saved configuration that starts the adapter, the QR code read back from the
// pairing state, pairing into the encrypted session store, and the unlink that removes it all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop_program.hpp"
#include "fakes/fake_whatsapp_sidecar.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WhatsAppSettingsDrive : public SignedInDesktopTest {
 protected:
  WhatsAppSettingsDrive() : SignedInDesktopTest("whatsapp-e2e", test::fake_whatsapp_sidecar_environment("wa-e2e")) {}
  fs::path control_file() const { return env_.at("TAVRIN_FAKE_WHATSAPP_CONTROL"); }
  fs::path store() const { return profile() / "data" / "whatsapp.sqlite"; }
  json result(const std::vector<std::string>& args) {
    json answer = bridge(args);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", json());
  }
  std::string error(const std::vector<std::string>& args) {
    json answer = bridge(args);
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    return answer.value("error", "");
  }
};

TEST_F(WhatsAppSettingsDrive, ConfiguresPairsByQrAndUnlinks) {
  TAVRIN_NEED_PROGRAMS({"rsvg-convert", "librsvg2-bin"}, {"zbarimg", "zbar-tools"});
  fs::remove(control_file());
  EXPECT_EQ(result({"read_whatsapp_config"}), json::parse(R"({"mode":"self-chat","allowed":[]})"));
  EXPECT_EQ(error({"write_whatsapp_config", R"({"mode":"Bot","allowed":[]})"}), "Mode must be 'bot' or 'self-chat'.");
  EXPECT_EQ(error({"write_whatsapp_config", R"({"mode":" bot ","allowed":["ab","cd"]})"}),
            "Add at least one phone number that may message the agent.");
  EXPECT_EQ(result({"write_whatsapp_config", R"({"mode":" bot ","allowed":["+1 (555) 010-2030","4915112345678:3@s.whatsapp.net"]})"}),
            json(nullptr));
  EXPECT_EQ(result({"read_whatsapp_config"}), json::parse(R"({"mode":"bot","allowed":["15550102030","4915112345678"]})"));

  // Saving started the adapter: the fake sidecar runs and pairs by QR code.
  test::FakeWhatsAppControl control;
  ASSERT_TRUE(control.connect(control_file()));
  control.send({{"do", "qr"}, {"qr", "2@AbC,xyz,123,1"}});
  json pairing;
  ASSERT_TRUE(test::eventually([&] {
    pairing = result({"whatsapp_pairing_state"});
    return pairing["qr_svg"].is_string();
  }));
  const fs::path svg = root_ / "qr.svg";
  { std::ofstream(svg) << pairing["qr_svg"].get<std::string>(); }
  auto png = test::run_program("rsvg-convert", {"-o", (root_ / "qr.png").string(), svg.string()});
  ASSERT_EQ(png.status, 0u) << png.err;
  auto read = test::run_program("zbarimg", {"--quiet", "--raw", (root_ / "qr.png").string()});
  EXPECT_EQ(read.out, "2@AbC,xyz,123,1\n");

  control.send({{"do", "pair"}, {"phone", "15550102030:4@s.whatsapp.net"}, {"lid", "777:4@lid"}});
  ASSERT_TRUE(test::eventually([&] { return result({"whatsapp_pairing_state"})["paired"] == true; }));
  EXPECT_EQ(result({"whatsapp_pairing_state"}), json::parse(R"({"paired":true,"qr_svg":null,"error":null,"relinking":false,"stopped":false,"linked":false})"));
  ASSERT_TRUE(fs::exists(store()));
  {
    std::ifstream file(store(), std::ios::binary);
    std::string head(15, '\0');
    file.read(head.data(), 15);
    EXPECT_NE(head, "SQLite format 3");
  }

  // Unlinking stops the adapter, removes the session files and the settings, and clears the pairing state.
  EXPECT_EQ(result({"unlink_whatsapp"}), json(nullptr));
  for (const char* suffix : {"", "-wal", "-shm", ".key", ".encrypted"}) EXPECT_FALSE(fs::exists(store().string() + suffix));
  EXPECT_EQ(result({"whatsapp_pairing_state"}), json::parse(R"({"paired":false,"qr_svg":null,"error":null,"relinking":false,"stopped":false,"linked":false})"));
  EXPECT_EQ(result({"read_whatsapp_config"}), json::parse(R"({"mode":"self-chat","allowed":[]})"));
  fs::remove(control_file());
}

}  // namespace
}  // namespace tavrin::e2e
