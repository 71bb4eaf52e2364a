#include "mcp_memory/memory_ipc.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace tavrin::mcp_memory {
namespace {

TEST(MemoryIpcAad, LabelMethodTargetAndOptionalNonceBetweenNuls) {
  static constexpr char kRequest[] = "tavrin-memory-v2\0POST\0/v1/memory/recall?x=1\0";
  const std::string request(kRequest, sizeof kRequest - 1);
  EXPECT_EQ(to_string(memory_ipc_aad("POST", "/v1/memory/recall?x=1")), request);
  const EnvelopeNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(to_string(memory_ipc_aad("POST", "/v1/memory/recall?x=1", nonce)),
            request + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
}

TEST(MemoryIpcFrame, TakesOnlyAWholeNumberAndATextBody) {
  const auto frame = parse_memory_ipc_frame(R"({"status":200,"body":"e30=","extra":1})", "status");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->number, 200U);
  EXPECT_EQ(frame->body, "e30=");
  for (const char* text : {R"({"timestamp":1,"body":"x"})", R"({"status":-1,"body":"x"})",
                           R"({"status":1.5,"body":"x"})", R"({"status":"1","body":"x"})",
                           R"({"status":1,"body":7})", R"({"status":1})", R"([1,"x"])", "not json"}) {
    EXPECT_FALSE(parse_memory_ipc_frame(text, "status").has_value()) << text;
  }
}

}  // namespace
}  // namespace tavrin::mcp_memory
