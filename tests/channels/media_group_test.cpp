// The album marker of an inbound message accepts exactly its two fields, as an object or in order as a sequence.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/inbound/media_group.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

TEST(MediaGroupMarker, ReadsTheIdAndAnOptionalWholeCount) {
  struct Case {
    json value;
    std::optional<MediaGroup> group;  // none: refused
  };
  const Case cases[] = {
      {{{"id", "album-1"}}, MediaGroup{"album-1", std::nullopt}},
      {{{"id", "a"}, {"expectedCount", nullptr}, {"other", 1}}, MediaGroup{"a", std::nullopt}},
      {{{"id", "a"}, {"expectedCount", 0}}, MediaGroup{"a", 0}},
      {{{"id", "a"}, {"expectedCount", 4294967295LL}}, MediaGroup{"a", 4294967295u}},
      {{{"id", "a"}, {"expectedCount", 4294967296LL}}, std::nullopt},
      {{{"id", "a"}, {"expectedCount", -1}}, std::nullopt},
      {{{"id", "a"}, {"expectedCount", 2.5}}, std::nullopt},
      {{{"id", "a"}, {"expectedCount", "3"}}, std::nullopt},
      {{{"expectedCount", 3}}, std::nullopt},
      {{{"id", 7}}, std::nullopt},
      {json::array({"a", 3}), MediaGroup{"a", 3}},
      {json::array({"a", nullptr}), MediaGroup{"a", std::nullopt}},
      {json::array({"a"}), std::nullopt},
      {json::array({7, 3}), std::nullopt},
      {"a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_media_group_json(c.value);
    if (c.group) {
      ASSERT_TRUE(read) << c.value.dump() << ": " << read.error().what();
      EXPECT_EQ(*read, *c.group) << c.value.dump();
    } else {
      EXPECT_FALSE(read) << c.value.dump();
    }
  }
  EXPECT_EQ(read_media_group_json(json{{"expectedCount", 3}}).error().what(), "missing field `id`");
}

}  // namespace
}  // namespace tavrin::channels
