// What a Radar route body of the memory bridge answers: a status and the body text. JSON answers are
// compact JSON; refusals of the request shape are plain text, as the bridge's body reader gives them.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::memory::radar {

struct RouteAnswer {
  int status = 200;
  std::string body;
  friend bool operator==(const RouteAnswer&, const RouteAnswer&) = default;
};

// 422 with the body reader's text for a JSON body that is not of the route's request shape.
RouteAnswer request_shape_refusal(std::string_view reason);

}  // namespace tavrin::memory::radar
