// Error labels of texts and model server logs.
#include "feedback/classification.hpp"

#include <gtest/gtest.h>

namespace tavrin::feedback {
namespace {

TEST(ErrorClassification, LabelsOfOneText) {
  struct Case {
    const char* text;
    std::optional<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"HTTP 429 too many requests", "rate_limited, http_429"},
      {"process exited with exit code 1234567890", "process_exited, exit_1234567890"},
      {"exit code 12345678901", "process_exited"},
      {"exit status: -1073741819", "process_exited, exit_-1073741819"},
      {"connection reset, then it timed out", "timeout, connection_reset"},
      {"status code 503", "http_503"},
      {"HTTP/1.1 503", "http_503"},
      {"status code 200", std::nullopt},
      {"a warning", std::nullopt},
      {"Authorization: Bearer abc timed out", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_error_text(c.text), c.labels);
  }
}

TEST(ErrorClassification, ModelServerLogs) {
  const std::string log =
      "error: old failure timed out\n"
      "=== llama-server started at 2026-01-01 ===\n"
      "warn: nothing to label\n"
      "error: failed to load model x\r\n"
      "=== llama-server started at 2026-01-02 ===  \r\n"
      "fatal: out of memory\n"
      "fatal: out of memory";
  auto [session, found] = current_session_log(log);
  EXPECT_TRUE(found);
  EXPECT_EQ(session, "fatal: out of memory\nfatal: out of memory");
  EXPECT_EQ(log_error_classes(session), (std::vector<std::string>{"out_of_memory", "out_of_memory"}));
  EXPECT_EQ(log_error_classes("error: failed to load model x\r\ninfo: not found\n"),
            std::vector<std::string>{"model_load_failed"});

  EXPECT_EQ(current_session_log("no start line"), (std::pair<std::string_view, bool>{"no start line", false}));
  EXPECT_EQ(current_session_log("x\n=== s started at now ==="), (std::pair<std::string_view, bool>{"", true}));
  EXPECT_EQ(current_session_log("=== s started at now ===\u00a0\t\nnew"), (std::pair<std::string_view, bool>{"new", true}))
      << "white space beyond ASCII ends a start line too";
}

}  // namespace
}  // namespace tavrin::feedback
