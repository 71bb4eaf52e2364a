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
      {{.paired = true, .linked = true},
       R"({"paired":true,"qr_svg":null,"error":null,"relinking":false,"stopped":false,"linked":true})"},
      {{.qr_svg = "<svg a=\"1\"/>", .error = "Scan timed out", .relinking = true, .stopped = true},
       R"({"paired":false,"qr_svg":"<svg a=\"1\"/>","error":"Scan timed out","relinking":true,"stopped":true,"linked":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(whatsapp_pairing_state_json(c.state).dump(), c.json);
}

}  // namespace
}  // namespace tavrin::channels::inbound
