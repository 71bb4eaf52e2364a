// The encrypting engine must be in place before a test opens the app database; OpenSSL is set up on
// the main thread, so its per-process state is torn down in order at exit.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "database/engine/engine.hpp"

namespace tavrin::channels {
namespace {

class ChannelsTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
  }
};

[[maybe_unused]] ::testing::Environment* const g_channels_environment =
    ::testing::AddGlobalTestEnvironment(new ChannelsTestEnvironment);

}  // namespace
}  // namespace tavrin::channels
