// The encrypting engine and sqlite-vec are in place before any test of this executable touches SQLite,
// and the process has one signed-in account, as in the desktop program.
#include <mutex>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "database/engine/engine.hpp"
#include "database/vec.hpp"

namespace tavrin::memory {
namespace memory_test_environment {

class MemoryTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // OpenSSL's per-process state is made on the main thread, so the sanitizer does not see it leak.
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    (void)database::register_vec_extension();
  }
};

[[maybe_unused]] ::testing::Environment* const g_memory_environment =
    ::testing::AddGlobalTestEnvironment(new MemoryTestEnvironment);

}  // namespace memory_test_environment
}  // namespace tavrin::memory
