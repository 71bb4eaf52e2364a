#include "feedback/classification.hpp"

#include <array>
#include <stdexcept>

#include "core/ascii.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "status/redaction.hpp"

namespace tavrin::feedback {
namespace {

struct ClassRule {
  std::string_view label;
  std::vector<std::string_view> patterns;
};

const std::array<ClassRule, 14>& class_rules() {
  static const std::array<ClassRule, 14> rules = {{
      {"timeout", {"timed out", "timeout"}},
      {"connection_refused", {"connection refused", "os error 10061"}},
      {"connection_reset", {"connection reset", "broken pipe", "os error 10054"}},
      {"out_of_memory", {"out of memory", "out_of_memory", "failed to allocate", "allocation failed"}},
      {"model_load_failed", {"failed to load model", "error loading model", "invalid gguf", "failed to load gguf"}},
      {"context_limit", {"context length", "context window", "context size exceeded"}},
      {"permission_denied", {"permission denied", "access is denied"}},
      {"disk_full", {"no space left", "disk full"}},
      {"authentication_failed", {"unauthorized", "authentication failed", "invalid api key"}},
      {"rate_limited", {"rate limit", "too many requests"}},
      {"not_found", {"not found", "no such file"}},
      {"gpu_unavailable", {"vulkan error", "cuda error", "metal error", "no compatible gpu"}},
      {"database_busy", {"database is locked", "database is busy"}},
      {"process_exited", {"process exited", "exit status", "exit code", "signal:"}},
  }};
  return rules;
}

Regex compiled(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) throw std::logic_error("valid classification pattern: " + regex.error().what());
  return std::move(*regex);
}

const Regex& http_status_pattern() {
  static const Regex regex = compiled(R"((?i)(?:http(?:/[\d.]+)?\s+|status(?: code)?[:= ]+)([45]\d{2})\b)");
  return regex;
}

const Regex& exit_code_pattern() {
  static const Regex regex = compiled(R"((?i)exit (?:status|code)[:= ]+(-?\d{1,10})\b)");
  return regex;
}

std::optional<std::string> first_group(const Regex& regex, std::string_view text) {
  auto found = regex.search(text);
  if (!found || !*found) return std::nullopt;
  auto group = (*found)->group(1);
  if (!group) return std::nullopt;
  return std::string(*group);
}

}  // namespace

std::optional<std::string> classify_error_text(std::string_view raw) {
  const std::optional<std::string> text = status::redact_home_paths(raw);
  if (!text) return std::nullopt;
  const std::string lower = ascii_lower(*text);
  std::vector<std::string> labels;
  for (const ClassRule& rule : class_rules()) {
    for (std::string_view pattern : rule.patterns) {
      if (lower.find(pattern) != std::string::npos) {
        labels.emplace_back(rule.label);
        break;
      }
    }
  }
  if (auto status = first_group(http_status_pattern(), *text)) labels.push_back("http_" + *status);
  if (auto code = first_group(exit_code_pattern(), *text)) labels.push_back("exit_" + *code);
  if (labels.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& label : labels) {
    if (!joined.empty()) joined += ", ";
    joined += label;
  }
  return joined;
}

std::vector<std::string> log_error_classes(std::string_view log) {
  std::vector<std::string> classes;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    const bool last = end == std::string_view::npos;
    std::string_view line = log.substr(at, last ? std::string_view::npos : end - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    at = last ? log.size() : end + 1;
    const std::string lower = ascii_lower(line);
    bool keyword = false;
    for (std::string_view word : {"error", "failed", "warn", "fatal", "exit"}) {
      if (lower.find(word) != std::string::npos) {
        keyword = true;
        break;
      }
    }
    if (!keyword) continue;
    if (auto labels = classify_error_text(line)) classes.push_back(std::move(*labels));
  }
  return classes;
}

std::pair<std::string_view, bool> current_session_log(std::string_view log) {
  std::optional<std::size_t> after_start;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t newline = log.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? log.size() : newline + 1;
    // Trailing white space, the line feed and a carriage return included.
    const std::string_view line = trim_unicode_space_end(log.substr(at, end - at));
    if (line.size() >= 4 && line.starts_with("=== ") && line.ends_with(" ===") &&
        line.find(" started at ") != std::string_view::npos) {
      after_start = end;
    }
    at = end;
  }
  if (!after_start) return {log, false};
  return {log.substr(*after_start), true};
}

}  // namespace tavrin::feedback
