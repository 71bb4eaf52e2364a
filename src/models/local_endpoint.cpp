#include "models/local_endpoint.hpp"

#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "core/text.hpp"

namespace tavrin::models {
namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::uint16_t env_port(std::string_view name, std::uint16_t fallback) {
  const std::string variable(name);
  const char* raw = std::getenv(variable.c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return fallback;
  std::uint16_t port = 0;
  if (parse_port(trim_unicode_space(raw), port)) return port;
  fmt::print(stderr, "[sre] {}=\"{}\" is not a valid port number; falling back to {}\n", name, raw, fallback);
  return fallback;
}

}  // namespace tavrin::models
