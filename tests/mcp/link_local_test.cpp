#include "mcp/link_local.hpp"

#include <gtest/gtest.h>

namespace tavrin::mcp {
namespace {

TEST(LinkLocal, AddressesAndTheirEmbeddedForms) {
  struct Case {
    const char* address;
    bool link_local;
  } cases[] = {
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"169.253.255.255", false},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"8.8.8.8", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"::1", false},
      {"fd00::1", false},
      {"64:ff9b:1::1", true},
      {"64:ff9b:1:ffff::8.8.8.8", true},
      {"::169.254.1.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::169.254.0.5", true},
      {"64:ff9b::a9fe:1", true},
      {"64:ff9b::808:808", false},
      {"2002:a9fe:0101::1", true},
      {"2002:0808:0808::1", false},
      {"2001:0:4136:e378:8000:63bf:5601:fefe", true},  // client 169.254.1.1, inverted
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // client 8.8.8.8
      {"2001:db8::a9fe:101", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_link_local_ip(*address), c.link_local) << c.address;
  }
  EXPECT_TRUE(is_link_local_ip(IpAddress::v4({169, 254, 7, 7})));
  EXPECT_FALSE(IpAddress::parse("example.com"));
}

}  // namespace
}  // namespace tavrin::mcp
