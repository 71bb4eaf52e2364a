// The encrypting engine must be in place before any test touches SQLite, and sqlite-vec registered
// for the tests that use `vec0`; both happen once, before the first test of this executable.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "database/engine/engine.hpp"
#include "database/vec.hpp"

namespace tavrin::database {
namespace {

class DatabaseTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // OpenSSL sets itself up on the thread of its first use and tears down at exit; when that
    // first use is on a worker thread that outlives the exit handlers, the sanitizer sees its
    // per-process state as leaked. Start it here, on the main thread.
    (void)random_bytes(1);
    auto engine_ready = engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    // Not fatal here: the tests that need `vec0` report a missing library themselves.
    (void)register_vec_extension();
  }
};

[[maybe_unused]] ::testing::Environment* const g_database_environment =
    ::testing::AddGlobalTestEnvironment(new DatabaseTestEnvironment);

}  // namespace
}  // namespace tavrin::database
