// The encrypting engine must be in place before any test touches SQLite, and sqlite-vec registered
// for the tests that use `vec0`; both happen once, before the first test of this executable.
#include <gtest/gtest.h>

#include "database/engine/engine.hpp"
#include "database/vec.hpp"

namespace tavrin::database {
namespace {

class DatabaseTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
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
