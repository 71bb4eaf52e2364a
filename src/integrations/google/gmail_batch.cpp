#include "integrations/google/gmail_batch.hpp"

#include <atomic>
#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ascii.hpp"
#include "core/integer_text.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/google/tokens.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

bool well_formed_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// The first `count` characters of a body read as text; a malformed byte reads as U+FFFD, so the excerpt
// of a body that is not all UTF-8 still shows what Google said.
std::string first_characters(std::string_view raw, std::size_t count) {
  const std::string text = lossy_utf8(raw);
  const std::string_view body(text);
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < body.size(); ++taken) {
    std::size_t length = 1;
    (void)decode_utf8_at(body, at, length);
    at += length;
  }
  return std::string(body.substr(0, at));
}

std::string api_error(std::int64_t status, std::string_view message) {
  return "Google API error " + std::to_string(status) + ": " + std::string(message);
}

// The index a part's Content-ID names ("<response-item-3>" gives 3), else none.
std::optional<std::size_t> content_id_index(std::string_view headers) {
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(trim_ascii_space(line.substr(0, colon)), "Content-ID")) {
      continue;
    }
    std::string_view value = trim_ascii_space(line.substr(colon + 1));
    while (!value.empty() && value.front() == '<') value.remove_prefix(1);
    while (!value.empty() && value.back() == '>') value.remove_suffix(1);
    if (const std::size_t item = value.rfind("item-"); item != std::string_view::npos) value = value.substr(item + 5);
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    std::size_t index = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + digits, index);
    if (digits == 0 || ec != std::errc()) return std::nullopt;
    return index;
  }
  return std::nullopt;
}

std::variant<json, std::string> part_result(std::string_view part) {
  const std::size_t blank = part.find("\n\n");
  if (blank == std::string_view::npos) return std::string("gmail batch part missing inner HTTP");
  std::string_view http = part.substr(blank + 2);
  while (!http.empty() && (http.front() == ' ' || http.front() == '\t' || http.front() == '\n')) http.remove_prefix(1);
  const std::size_t line_end = http.find('\n');
  if (line_end == std::string_view::npos) return std::string("gmail batch part missing status line");
  const std::string_view status_line = trim_ascii_space(http.substr(0, line_end));
  const std::size_t space = status_line.find_first_of(" \t");
  const std::string_view version = status_line.substr(0, space);
  std::string_view code_text =
      space == std::string_view::npos ? std::string_view() : trim_ascii_space(status_line.substr(space + 1));
  code_text = code_text.substr(0, code_text.find_first_of(" \t"));
  if (!code_text.empty() && code_text.front() == '+') code_text.remove_prefix(1);
  std::uint32_t status = 0;
  auto [ptr, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), status);
  if (version.size() <= 4 || !version.starts_with("HTTP/") || code_text.empty() || ec != std::errc() ||
      ptr != code_text.data() + code_text.size() || status > 65535) {
    return "gmail batch part bad status line: " + std::string(status_line);
  }
  std::string_view rest = http.substr(line_end + 1);
  std::string_view body;
  if (rest.starts_with("\n")) {
    body = rest.substr(1);
  } else if (const std::size_t end = rest.find("\n\n"); end != std::string_view::npos) {
    body = rest.substr(end + 2);
  }
  body = trim_ascii_space(body);
  if (status >= 200 && status <= 299) {
    Result<json> parsed = parse_json(body);
    if (!parsed) return "gmail batch part JSON: " + parsed.error().what();
    json value = std::move(*parsed);
    if (value.is_object() && value.contains("error")) {
      const json& error = value["error"];
      std::int64_t code = status;
      // A code beyond the signed 64-bit range is no code.
      if (error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
          !(error["code"].is_number_unsigned() &&
            error["code"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        code = error["code"].get<std::int64_t>();
      }
      const bool text = error.is_object() && error.contains("message") && error["message"].is_string();
      return api_error(code, text ? error["message"].get<std::string>() : "Unknown error");
    }
    return value;
  }
  json parsed = tavrin::parse_json_or_discarded(body);
  if (parsed.is_object() && parsed.contains("error")) {
    const json& error = parsed["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return api_error(status, error["message"].get<std::string>());
    }
    return api_error(status, error.dump());
  }
  if (!body.empty()) return api_error(status, body);
  return api_error(status, "HTTP " + std::to_string(status));
}

bool printable_header(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

}  // namespace

std::string build_gmail_batch_body(const std::vector<std::string>& ids, std::string_view boundary,
                                   std::string_view format) {
  std::string body;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    body += "--" + std::string(boundary) + "\r\n";
    body += "Content-Type: application/http\r\n";
    body += "Content-ID: <item-" + std::to_string(i) + ">\r\n\r\n";
    body += "GET /gmail/v1/users/me/messages/" + ids[i] + "?format=" + std::string(format) + "\r\n\r\n";
  }
  body += "--" + std::string(boundary) + "--\r\n";
  return body;
}

std::optional<std::string> parse_multipart_boundary(std::string_view content_type) {
  while (true) {
    const std::size_t semicolon = content_type.find(';');
    std::string_view piece = content_type.substr(0, semicolon);
    if (const std::size_t eq = piece.find('=');
        eq != std::string_view::npos && ascii_iequals(trim_ascii_space(piece.substr(0, eq)), "boundary")) {
      std::string_view value = trim_ascii_space(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      value = trim_ascii_space(value);
      if (!value.empty()) return std::string(value);
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    content_type.remove_prefix(semicolon + 1);
  }
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::vector<GmailFetchEntry>> parse_gmail_batch_response(std::string_view raw, std::string_view boundary,
                                                               const std::vector<std::string>& ids) {
  const std::string body = normalize_line_endings(raw);
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  if (at == std::string::npos) return std::unexpected(Error("gmail batch response had no multipart parts"));
  std::vector<std::string_view> parts;
  const std::string_view view(body);
  while (at != std::string::npos) {
    const std::size_t start = at + delimiter.size();
    const std::size_t next = body.find(delimiter, start);
    std::string_view piece =
        trim_ascii_space(view.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (!piece.empty() && !piece.starts_with("--")) parts.push_back(piece);
    at = next;
  }
  if (parts.empty()) return std::unexpected(Error("gmail batch response had no multipart parts"));

  std::vector<std::optional<std::variant<json, std::string>>> slots(ids.size());
  std::vector<std::variant<json, std::string>> overflow;
  for (std::size_t ordinal = 0; ordinal < parts.size(); ++ordinal) {
    const std::string_view part = parts[ordinal];
    const std::size_t blank = part.find("\n\n");
    std::size_t index = ordinal;
    if (blank != std::string_view::npos) index = content_id_index(part.substr(0, blank)).value_or(ordinal);
    auto result = part_result(part);
    if (index < slots.size() && !slots[index]) {
      slots[index] = std::move(result);
    } else {
      overflow.push_back(std::move(result));
    }
  }
  std::size_t next_overflow = 0;
  std::vector<GmailFetchEntry> entries;
  entries.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!slots[i]) {
      slots[i] = next_overflow < overflow.size() ? std::move(overflow[next_overflow++])
                                                 : std::variant<json, std::string>(std::string("missing from gmail batch response"));
    }
    entries.push_back({ids[i], std::move(*slots[i])});
  }
  return entries;
}

std::optional<std::int64_t> google_error_status(std::string_view text) {
  constexpr std::string_view kPrefix = "Google API error ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  return parse_int64_text(trim_ascii_space(text.substr(0, text.find(':'))));
}

std::vector<std::string> retryable_message_ids(const std::vector<GmailFetchEntry>& entries) {
  std::vector<std::string> ids;
  for (const GmailFetchEntry& entry : entries) {
    if (entry.ok()) continue;
    const auto status = google_error_status(entry.error());
    if (status && (*status == 429 || (*status >= 500 && *status <= 599))) ids.push_back(entry.id);
  }
  return ids;
}

Result<HttpClient> GmailBatchTransport::gmail_batch_client() {
  std::lock_guard lock(mutex_);
  if (!client_) {
    TAVRIN_ASSIGN_OR_RETURN(HttpClient made, services_.build_https_client(kGmailBatchTimeout));
    client_ = std::move(made);
  }
  return *client_;
}

Task<Result<std::vector<GmailFetchEntry>>> GmailBatchTransport::fetch_gmail_batch(std::vector<std::string> ids,
                                                                                   std::string format) {
  if (ids.empty()) co_return std::vector<GmailFetchEntry>{};
  if (ids.size() > kGmailBatchMaxIds) {
    co_return std::unexpected(Error("gmail batch supports at most " + std::to_string(kGmailBatchMaxIds) +
                                    " ids, got " + std::to_string(ids.size())));
  }
  std::vector<std::string> good;
  std::vector<GmailFetchEntry> malformed;
  for (std::string& id : ids) {
    if (well_formed_id(id)) {
      good.push_back(std::move(id));
    } else {
      malformed.push_back({std::move(id), std::string("gmail batch: rejected malformed message id")});
    }
  }
  if (good.empty()) co_return malformed;
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string token, co_await google_access_token(services_, GoogleService::gmail));
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient http, gmail_batch_client());
  HttpClientRequest request("POST", services_.gmail_api_origin + "/batch/gmail/v1");
  request.set_header("Authorization", "Bearer " + token, HeaderValue::sensitive);
  request.set_header("Content-Type", "multipart/mixed; boundary=" + std::string(kGmailBatchBoundary));
  request.body = build_gmail_batch_body(good, kGmailBatchBoundary, format);
  // Sent on the batch client itself: every answer it gets, a redirect included (never followed), is
  // judged by its status below, and the body is read only once the status and the boundary are known.
  auto sent = co_await http.open(std::move(request));
  if (!sent) co_return std::unexpected(Error("gmail batch request failed: " + sent.error().what()));
  const int status = sent->status();
  if (status < 200 || status > 299) {
    auto error_body = co_await sent->read_all();
    co_return std::unexpected(Error("gmail batch HTTP " + std::to_string(status) + ": " +
                                    first_characters(error_body ? *error_body : std::string(), 300)));
  }
  std::string content_type(sent->headers().get("Content-Type").value_or(""));
  if (!printable_header(content_type)) content_type.clear();
  auto boundary = parse_multipart_boundary(content_type);
  if (!boundary) {
    sent->cancel();
    co_return std::unexpected(Error("gmail batch missing multipart boundary in Content-Type: " + content_type));
  }
  auto body = co_await sent->read_all();
  if (!body) co_return std::unexpected(Error("gmail batch body: " + body.error().what()));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto entries, parse_gmail_batch_response(*body, *boundary, good));
  for (GmailFetchEntry& entry : malformed) entries.push_back(std::move(entry));
  co_return entries;
}

Task<GmailFetchEntry> get_gmail_message(const CallGoogleMethod& call, std::string id, std::string format) {
  json arguments = {{"params", {{"userId", "me"}, {"id", id}, {"format", std::move(format)}}}};
  std::vector<std::string> resources{"users", "messages"};
  Result<json> message = co_await call("gmail", std::move(resources), "get", std::move(arguments));
  if (!message) co_return GmailFetchEntry{std::move(id), message.error().what()};
  co_return GmailFetchEntry{std::move(id), std::move(*message)};
}

namespace {

struct IndividualFetch {
  CallGoogleMethod call;
  std::vector<std::string> ids;
  std::string format;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<GmailFetchEntry> entries;  // guarded by mutex, in the order the fetches ended
};

// One lane: fetches the next id nobody took yet until none is left.
Task<void> fetch_lane(std::shared_ptr<IndividualFetch> fetch) {
  for (std::size_t i = fetch->next.fetch_add(1); i < fetch->ids.size(); i = fetch->next.fetch_add(1)) {
    GmailFetchEntry entry = co_await get_gmail_message(fetch->call, fetch->ids[i], fetch->format);
    std::lock_guard lock(fetch->mutex);
    fetch->entries.push_back(std::move(entry));
  }
}

Task<void> fetch_lanes_on_strand(std::shared_ptr<IndividualFetch> fetch) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  using LaneOp = decltype(asio::co_spawn(executor, fetch_lane(fetch), asio::deferred));
  std::vector<LaneOp> lanes;
  for (std::size_t i = 0; i < std::min(kGmailFetchLanes, fetch->ids.size()); ++i) {
    lanes.push_back(asio::co_spawn(executor, fetch_lane(fetch), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(lanes));
  auto ended = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  for (const std::exception_ptr& thrown : std::get<1>(ended)) {
    if (thrown) std::rethrow_exception(thrown);
  }
}

}  // namespace

Task<std::vector<GmailFetchEntry>> fetch_gmail_messages_individually(CallGoogleMethod call,
                                                                       std::vector<std::string> ids,
                                                                       std::string format) {
  if (ids.empty()) co_return std::vector<GmailFetchEntry>{};
  auto fetch = std::make_shared<IndividualFetch>();
  fetch->call = std::move(call);
  fetch->ids = std::move(ids);
  fetch->format = std::move(format);
  // The group's start and its lanes' ends keep their order only on a strand.
  Task<void> on_strand = on_own_strand_when_bare(fetch_lanes_on_strand(fetch));
  co_await std::move(on_strand);
  std::lock_guard lock(fetch->mutex);
  co_return std::move(fetch->entries);
}

Task<std::vector<GmailFetchEntry>> GmailBatchTransport::fetch_radar_gmail_messages(std::vector<std::string> ids,
                                                                                  std::string format) {
  Result<std::vector<GmailFetchEntry>> batch = co_await fetch_gmail_batch(ids, format);
  if (batch) {
    failure_line_.clear();
    co_return std::move(*batch);
  }
  // Every sync pass fetches again: a batch that keeps failing the same way is one line on the terminal.
  failure_line_.report(LogLevel::warn, batch.error().what(),
                       "radar gmail batch failed, falling back: " + batch.error().what());
  co_return co_await fetch_gmail_messages_individually(call_, std::move(ids), std::move(format));
}

}  // namespace tavrin::integrations::google
