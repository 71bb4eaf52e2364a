// Helpers for the database tests: a private temporary folder per test.
#pragma once

#include "support/scoped_env.hpp"

namespace tavrin::database::testing {

// Database folders are named for the database tests.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("tavrin-db") {}
};

}  // namespace tavrin::database::testing
