// The WhatsApp sidecar's output as the program reads it: cut into lines across reads of any size (the
// first byte sets the read size), each line sorted as an event, an auth-state request, a reply by id or
// nothing. Every line handed on is whole and within the cap, the pieces put back together are the input,
// and what a line is sorted as holds what that kind needs.
#include <nlohmann/json.hpp>

#include "channels/inbound/whatsapp_sidecar.hpp"
#include "fuzz/fuzz_target.hpp"

namespace sidecar = tavrin::channels::inbound;

TAVRIN_FUZZ_TARGET(whatsapp_sidecar_lines) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  for (const std::size_t cap : {std::size_t{64}, std::size_t{1} << 20}) {
    std::string pending;
    std::string rebuilt;
    bool whole = true;
    const auto take = [&](std::string_view line) {
      FUZZ_CHECK(line.size() <= cap);
      FUZZ_CHECK(line.find('\n') == std::string_view::npos);
      rebuilt.append(line);
      rebuilt.push_back('\n');
      const sidecar::SidecarLine read = sidecar::read_sidecar_line(line);
      switch (read.kind) {
        case sidecar::SidecarLine::Kind::ignored:
          FUZZ_CHECK(read.message.is_null());
          break;
        case sidecar::SidecarLine::Kind::event:
          FUZZ_CHECK(read.message.is_object() && read.message.contains("event"));
          break;
        case sidecar::SidecarLine::Kind::auth:
          FUZZ_CHECK(read.message.is_object() && read.message.contains("auth") && !read.message.contains("event"));
          break;
        case sidecar::SidecarLine::Kind::reply:
          FUZZ_CHECK(read.message.is_object() && read.message.at("id").is_number_integer());
          FUZZ_CHECK(read.message.at("id").get<std::int64_t>() == read.id);
          break;
      }
    };
    for (std::size_t at = 0; at < text.size() && whole; at += step) {
      whole = sidecar::split_sidecar_lines(pending, text.substr(at, step), cap, take);
    }
    if (whole) {
      FUZZ_CHECK(pending.size() <= cap);
      FUZZ_CHECK(rebuilt + pending == text);
    }
  }
  return 0;
}
