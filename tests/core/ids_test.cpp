#include "core/ids.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace ids_test {

TEST(Uuid, NewIdsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid_v4(id)) << id;
    ASSERT_TRUE(is_uuid(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, Validators) {
  struct Case {
    std::string_view text;
    bool v4;
    bool any;
  };
  const Case cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true, true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", false, true},  // upper case
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", false, true},  // version 1
      {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", false, true},  // wrong variant
      {"3f2504e04f8941d39a0c0305e82c3301", false, false},     // no dashes
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false, false},  // short
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false, false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false, false},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid_v4(c.text), c.v4) << c.text;
    EXPECT_EQ(is_uuid(c.text), c.any) << c.text;
  }
}

}  // namespace ids_test
}  // namespace
}  // namespace tavrin
