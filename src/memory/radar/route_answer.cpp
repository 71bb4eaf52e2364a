#include "memory/radar/route_answer.hpp"

namespace tavrin::memory::radar {

RouteAnswer request_shape_refusal(std::string_view reason) {
  return {422, "Failed to deserialize the JSON body into the target type: " + std::string(reason)};
}

}  // namespace tavrin::memory::radar
