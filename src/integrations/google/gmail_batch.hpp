// Gmail's batch endpoint for fetching up to 50 messages in one request: a multipart/mixed body of
// embedded GETs, answered by a multipart/mixed body of embedded HTTP responses, mapped back to one entry
// per requested id. Per-message failures are entries ("Google API error <status>: <message>"); a failure
// of the whole request is an error of the batch, which `fetch_radar_gmail_messages` answers by fetching
// the messages one by one, up to eight at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "integrations/google/helper_operations.hpp"
#include "integrations/google/services.hpp"

namespace tavrin::integrations::google {

inline constexpr std::size_t kGmailBatchMaxIds = 50;
inline constexpr std::string_view kGmailBatchBoundary = "batch_radar";
inline constexpr std::chrono::seconds kGmailBatchTimeout{60};
// Single-message fetches in flight at once when the batch did not work out.
inline constexpr std::size_t kGmailFetchLanes = 8;

// One requested message: the message Gmail returned, or an error text.
struct GmailFetchEntry {
  std::string id;
  std::variant<nlohmann::json, std::string> result;
  bool ok() const { return result.index() == 0; }
  const nlohmann::json& message() const { return std::get<0>(result); }
  const std::string& error() const { return std::get<1>(result); }
};

std::string build_gmail_batch_body(const std::vector<std::string>& ids, std::string_view boundary,
                                   std::string_view format);
std::optional<std::string> parse_multipart_boundary(std::string_view content_type);
std::string normalize_line_endings(std::string_view text);
// Exactly one entry per id, in the order of the ids.
[[nodiscard]] Result<std::vector<GmailFetchEntry>> parse_gmail_batch_response(std::string_view body,
                                                                             std::string_view boundary,
                                                                             const std::vector<std::string>& ids);
// The status of a "Google API error <status>: …" text.
std::optional<std::int64_t> google_error_status(std::string_view text);
// The ids, in entry order, whose error is worth another attempt: status 429 or 500 to 599.
std::vector<std::string> retryable_message_ids(const std::vector<GmailFetchEntry>& entries);

// One message by `users.messages.get`; a failure is the entry's error text.
[[nodiscard]] Task<GmailFetchEntry> get_gmail_message(const CallGoogleMethod& call, std::string id,
                                                        std::string format);
// One entry per id, fetched one request each with at most kGmailFetchLanes in flight, in the order the
// fetches ended.
[[nodiscard]] Task<std::vector<GmailFetchEntry>> fetch_gmail_messages_individually(CallGoogleMethod call,
                                                                                  std::vector<std::string> ids,
                                                                                  std::string format);

// The batch client of one program: built on first use from the account services and kept.
class GmailBatchTransport {
 public:
  // `call` runs the single-message fetches of the fallback.
  GmailBatchTransport(GoogleAccountServices services, CallGoogleMethod call)
      : services_(std::move(services)), call_(std::move(call)) {}

  // Entries of the well-formed ids in their order, then those of the malformed ones.
  [[nodiscard]] Task<Result<std::vector<GmailFetchEntry>>> fetch_gmail_batch(std::vector<std::string> ids,
                                                                             std::string format);
  // One entry per id, never an error: the batch, else every id fetched on its own, malformed ones
  // included. A failed batch is logged every time and said on standard error once until it changes or a
  // batch goes through.
  [[nodiscard]] Task<std::vector<GmailFetchEntry>> fetch_radar_gmail_messages(std::vector<std::string> ids,
                                                                             std::string format);

 private:
  Result<HttpClient> gmail_batch_client();

  // Constant after construction.
  const GoogleAccountServices services_;
  const CallGoogleMethod call_;
  // Set once under `mutex_`.
  std::mutex mutex_;
  std::optional<HttpClient> client_;
  // The batch failure last said on standard error.
  StateChangeLog failure_line_{Logger::plain()};
};

}  // namespace tavrin::integrations::google
