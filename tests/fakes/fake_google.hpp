// A loopback Google: one TLS server whose test certificate names Google's fixed hosts, reached by a
// client that keeps those hosts in its URLs and connects here instead (fixed connect-to addresses, or
// TAVRIN_RESOLVE in a started program). It serves hand-written subsets of the Gmail v1, Calendar v3 and
// Drive v3 Discovery documents at the public Discovery service's paths; a test scripts the API and token
// answers on `server()`.
//
//   tavrin::test::FakeGoogle google;
//   google.server().on("GET", "/gmail/v1/users/me/messages", {.body = R"({"messages":[]})"});
//   HttpClientConfig config = google.client_config();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

class FakeGoogle {
 public:
  FakeGoogle();

  FakeHttpServer& server() { return server_; }
  const FakeHttpServer& server() const { return server_; }

  // The hosts the certificate names: www, gmail and oauth2 under googleapis.com.
  static const std::vector<std::string>& hosts();
  // Trusts the certificate and connects each host's port 443 to this server.
  HttpClientConfig client_config() const;
  // The same for a started program: "host:443:127.0.0.1:<port>" entries for TAVRIN_RESOLVE.
  std::string resolve_entries() const;

  // The bytes served for "gmail", "calendar" and "drive", and the small "demo" document (not served).
  static std::string_view discovery_document(std::string_view api);

 private:
  FakeHttpServer server_;
};

}  // namespace tavrin::test
