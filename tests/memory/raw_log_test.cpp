// The source of an ingested event.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/vault/raw_log.hpp"

namespace tavrin::memory {
namespace {

TEST(IngestEvent, SourceDefaultsToTheAgentOnlyWhenAbsent) {
  EXPECT_EQ(*ingest_event_source(nlohmann::json{{"text", "t"}}), "agent");
  EXPECT_EQ(*ingest_event_source(nlohmann::json{{"text", "t"}, {"source", "gmail"}}), "gmail");
  EXPECT_EQ(*ingest_event_source(nlohmann::json{{"source", ""}}), "") << "a given source is taken unchanged";
  EXPECT_FALSE(ingest_event_source(nlohmann::json{{"source", nullptr}}));
}

}  // namespace
}  // namespace tavrin::memory
