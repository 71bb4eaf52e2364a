#include "channels/inbound/whatsapp_pairing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  const WhatsAppPairingState before = whatsapp_pairing_snapshot();
  WhatsAppPairingState pairing;
  pairing.qr_svg = "<svg/>";
  pairing.error = "Scan timed out";
  pairing.relinking = true;
  set_whatsapp_pairing_state(pairing);

  clear_whatsapp_pairing_qr();
  WhatsAppPairingState expected = pairing;
  expected.qr_svg.reset();
  EXPECT_EQ(whatsapp_pairing_snapshot(), expected);
  clear_whatsapp_pairing_qr();  // nothing held: still the same state
  EXPECT_EQ(whatsapp_pairing_snapshot(), expected);

  set_whatsapp_pairing_state(before);
}

}  // namespace
}  // namespace tavrin::channels::inbound
