// A stand-in for the PostHog ingestion service on loopback HTTPS, from its wire forms: `POST /batch/`
// with {"api_key", "batch": [{"event", "distinct_id", "properties", "timestamp", "uuid"}]} answered
// {"status": 1}, and `POST /flags/?v=2` ({"api_key", "distinct_id", "flag_keys_to_evaluate"}) answered with
// the flags a test gives (a body without those is answered 400). It records every batch it
// accepted; it can answer the next batches 500 (or 400), or hold them until the test lets them go.
//
//   FakePosthog posthog;
//   ... point the client at posthog.host() with posthog.ca_file() trusted ...
//   posthog.wait_for_events(2);
//   EXPECT_EQ(posthog.events().at(0)["event"], "first_open");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

class FakePosthog {
 public:
  static constexpr const char* kProjectKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";

  FakePosthog();
  ~FakePosthog();
  FakePosthog(const FakePosthog&) = delete;
  FakePosthog& operator=(const FakePosthog&) = delete;

  // "https://127.0.0.1:<port>".
  std::string host() const { return server_.url(); }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& certificate_pem() const { return server_.certificate_pem(); }
  // TAVRIN_POSTHOG_HOST, TAVRIN_POSTHOG_PROJECT_KEY and TAVRIN_EXTRA_CA_FILE for a process that reports here.
  std::map<std::string, std::string> environment() const;

  // The next `count` batch requests are answered `status` (and not recorded as accepted).
  void fail_next(std::size_t count, int status = 500);
  // From now on batch requests get no answer until release(); they stay held.
  void hold();
  void release();
  // The answer of `POST /flags/?v=2`, with its status.
  void set_flags(nlohmann::json answer, int status = 200);
  // From now on flag requests get no answer until release_flags(); they stay held.
  void hold_flags();
  void release_flags();

  // Every batch request body that arrived, accepted or not, and every event of the accepted ones.
  std::vector<nlohmann::json> batch_requests() const;
  std::vector<nlohmann::json> events() const;
  std::vector<std::string> event_names() const;
  std::vector<RecordedRequest> flag_requests() const;
  // Blocks until that many events were accepted, or `limit` passed; answers whether they were.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Blocks until the accepted events satisfy `ready`, or `limit` passed; answers whether they did.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_batch_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Shared;

  TempDir folder_{"tavrin-fake-posthog"};
  std::string ca_file_;
  std::shared_ptr<Shared> shared_;
  FakeHttpServer server_;  // last: stopped before the state it reads
};

}  // namespace tavrin::test
