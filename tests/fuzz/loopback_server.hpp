// The tests' scripted loopback HTTP server, shared by the inputs of one fuzz target.
#pragma once

#include <memory>

#include "fakes/fake_http_server.hpp"

namespace tavrin::fuzz {

// One server for many inputs; replaced now and then, as it keeps every request it got.
inline test::FakeHttpServer& loopback_server() {
  static std::unique_ptr<test::FakeHttpServer> current;
  static unsigned uses = 0;
  if (!current || ++uses % 512 == 0) {
    current.reset();
    current = std::make_unique<test::FakeHttpServer>();
  }
  return *current;
}

}  // namespace tavrin::fuzz
