// What a Radar route body of the memory bridge answers: a status and the body text. JSON answers are
// compact JSON; refusals of the request shape are plain text, as the bridge's body reader gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::memory::radar {

struct RouteAnswer {
  int status = 200;
  std::string body;
  friend bool operator==(const RouteAnswer&, const RouteAnswer&) = default;
};

// `status` with `value` written as compact JSON. Cached mail and calendar text is written as it came,
// and a byte that is not UTF-8 is answered as U+FFFD rather than failing the whole answer.
RouteAnswer json_answer(int status, const nlohmann::json& value);

// 422 with the body reader's text for a JSON body that is not of the route's request shape.
RouteAnswer request_shape_refusal(std::string_view reason);

// Optional members of a request object: absent and null are the same; a value of another type leaves
// the reason in `error` (the first one found) and reads as absent.
struct RequestReader {
  const nlohmann::json& body;
  std::string error;

  std::optional<std::string> text(const char* key);
  std::optional<std::int64_t> integer(const char* key);
  std::optional<std::uint32_t> unsigned32(const char* key);
  std::optional<bool> boolean(const char* key);
  std::optional<std::vector<std::string>> texts(const char* key);

 private:
  const nlohmann::json* member(const char* key) const;
  void fail(const char* key, const char* expected);
};

}  // namespace tavrin::memory::radar
