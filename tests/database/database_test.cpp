#include <gtest/gtest.h>
TEST(Database, Builds) { SUCCEED(); }
