// A fresh in-memory timeline database with the program's migrations and its foreign keys on, as every
// open leaves it; the store tests start from it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"

namespace tavrin::database::recall::timeline_testing {

class MigratedTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_.exec("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(run_migrations(conn_, TIMELINE_MIGRATIONS));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec(sql)) << sql; }
  Connection conn_;
};

}  // namespace tavrin::database::recall::timeline_testing
