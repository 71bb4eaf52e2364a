// Google account services on loopback: a fake Google (token and userinfo endpoints) over TLS with a test
// certificate, an in-memory secret store, a fixed clock, and the sign-in's real loopback listener.
#pragma once

#include <chrono>
#include <memory>

#include "core/service_request.hpp"
#include "auth/loopback.hpp"
#include "fakes/fake_http_server.hpp"
#include "integrations/google/services.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::integrations::google::test_support {

inline constexpr std::uint64_t kNow = 1'800'000'000;

class FixedClock : public Clock {
 public:
  SystemTime system_now() const override { return SystemTime(std::chrono::seconds(kNow)); }
  MonotonicTime monotonic_now() const override { return MonotonicTime{}; }
};

// The program's own send.
using google::send_and_read;

struct GoogleFixture {
  std::shared_ptr<tavrin::test::MemorySecretStore> store = std::make_shared<tavrin::test::MemorySecretStore>();
  tavrin::test::FakeHttpServer google{{.tls = true}};
  GoogleAccountServices services{.secrets = store, .clock = std::make_shared<FixedClock>()};

  GoogleFixture() {
    services.token_url = google.url("/token");
    services.userinfo_url = google.url("/oauth2/v2/userinfo");
    services.client_config.extra_ca_pem = google.certificate_pem();
    services.send_request = send_and_read;
    services.bind_redirect_listener = [](const Executor& executor) -> Result<RedirectListener> {
      auto listener = auth::bind_loopback_listener(executor, "127.0.0.1", 0);
      if (!listener) return fail("Failed to bind loopback port: " + std::string(listener.error().what()));
      return RedirectListener{.port = listener->port,
                              .wait = [listener = *listener](std::string uri, std::string state) {
                                return auth::serve_loopback_callback(listener, std::move(uri), std::move(state));
                              }};
    };
  }
  std::uint64_t status_generation() const { return services.state->status_generation.current(); }
};

}  // namespace tavrin::integrations::google::test_support
