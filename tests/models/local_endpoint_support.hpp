// Tests start from no recorded on-device server port, whatever an earlier test of the process recorded.
#pragma once

#include "models/chat_models.hpp"
#include "models/local_endpoint.hpp"

namespace tavrin::models::test_support {

// Forgets the port recorded for each of the three servers, as a stop of each would.
inline void forget_local_endpoints() {
  for (LocalServerRole role : {LocalServerRole::chat, LocalServerRole::embed, LocalServerRole::asr}) {
    record_local_server_port(role, std::nullopt);
  }
}

}  // namespace tavrin::models::test_support
