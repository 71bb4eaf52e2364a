#include "analytics/failure_class.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace tavrin::analytics {
namespace {

// In order: the first match decides, so the narrow rules come before the broad ones.
constexpr std::string_view kFailureRules = R"rules([
  ["rate.?limit|too many requests|status 429|quota exceeded", "rate_limit"],
  ["context.*(length|window)|token.*limit", "context_limit"],
  ["sha-?256 mismatch|requires a verified reinstall", "integrity"],
  ["writable by another user|runtime path must be absolute", "permission"],
  ["timeout|timed out|did not become healthy within", "timeout"],
  ["permission|denied|unauthorized|forbidden|status (401|403)", "permission"],
  ["not found on path|not installed|missing executable", "unavailable"],
  ["network|fetch|connect|offline|download (failed|error)", "network"],
  ["cancel|abort|stopped", "cancelled"],
  ["unsupported", "unsupported"]
])rules";

struct FailureRule {
  Regex pattern;
  std::string category;
};

[[noreturn]] void build_defect(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::vector<FailureRule> compile_rules() {
  const nlohmann::json rules = nlohmann::json::parse(kFailureRules, nullptr, false);
  if (!rules.is_array()) build_defect("bundled failure rules must be valid JSON");
  std::vector<FailureRule> compiled;
  for (const auto& rule : rules) {
    if (!rule.is_array() || rule.size() != 2 || !rule[0].is_string() || !rule[1].is_string()) {
      build_defect("bundled failure rules must be valid JSON");
    }
    auto pattern = Regex::compile("(?i)" + rule[0].get<std::string>());
    if (!pattern) build_defect("bundled failure regex");
    compiled.push_back({std::move(*pattern), rule[1].get<std::string>()});
  }
  return compiled;
}

const std::vector<FailureRule>& failure_rules() {
  // Built once, on first use, and never changed.
  static const std::vector<FailureRule> rules = compile_rules();
  return rules;
}

}  // namespace

std::string_view classify_failure_text(std::string_view text) {
  // The matcher refuses broken UTF-8 outright; an error text with a stray byte (a file name, a child's
  // output) still names its failure.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  for (const FailureRule& rule : failure_rules()) {
    auto found = rule.pattern.search(text);
    if (found && *found) return rule.category;
  }
  return "unknown";
}

}  // namespace tavrin::analytics
