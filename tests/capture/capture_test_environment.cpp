// The timeline's SQLite (the encrypting engine and sqlite-vec) is in place before any test touches it.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "database/engine/engine.hpp"
#include "database/vec.hpp"

namespace tavrin::capture {
namespace capture_test_environment {

class CaptureTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // OpenSSL's per-process state is made on the main thread, so the sanitizer does not see it leak.
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    (void)database::register_vec_extension();
  }
};

[[maybe_unused]] ::testing::Environment* const g_capture_environment =
    ::testing::AddGlobalTestEnvironment(new CaptureTestEnvironment);

}  // namespace capture_test_environment
}  // namespace tavrin::capture
