#include "auth/personal/transport.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "accounts/personal_credential.hpp"
#include "auth/personal/key.hpp"
#include "auth/personal/session.hpp"
#include "auth/services.hpp"
#include "core/ids.hpp"
#include "core/secret_wipe.hpp"
#include "core/time.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::auth::personal {
namespace {


// ---- HTTP dates ---------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  std::optional<int> digits(std::size_t count) {
    if (at_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return value;
  }
  template <std::size_t N>
  std::optional<std::size_t> one_of(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return i;
    }
    return std::nullopt;
  }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

struct DateParts {
  int year, month, day, hour, minute, second;
};

std::optional<DateParts> read_time(DateReader& r, DateParts parts) {
  auto h = r.digits(2);
  if (!h || !r.literal(":")) return std::nullopt;
  auto mi = r.digits(2);
  if (!mi || !r.literal(":")) return std::nullopt;
  auto s = r.digits(2);
  if (!s) return std::nullopt;
  parts.hour = *h;
  parts.minute = *mi;
  parts.second = *s;
  return parts;
}

std::optional<DateParts> parse_date_parts(std::string_view text) {
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    DateReader r(text);
    if (r.one_of(kShortDays) && r.literal(", ")) {
      auto d = r.digits(2);
      if (d && r.literal(" ")) {
        auto m = r.one_of(kMonths);
        if (m && r.literal(" ")) {
          auto y = r.digits(4);
          if (y && r.literal(" ")) {
            auto parts = read_time(r, {*y, static_cast<int>(*m) + 1, *d, 0, 0, 0});
            if (parts && r.literal(" GMT") && r.done()) return parts;
          }
        }
      }
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    DateReader r(text);
    if (r.one_of(kLongDays) && r.literal(", ")) {
      auto d = r.digits(2);
      if (d && r.literal("-")) {
        auto m = r.one_of(kMonths);
        if (m && r.literal("-")) {
          auto y = r.digits(2);
          if (y && r.literal(" ")) {
            // Two-digit years: the nearest century that is not more than 50 years ahead.
            const int year = *y < 70 ? 2000 + *y : 1900 + *y;
            auto parts = read_time(r, {year, static_cast<int>(*m) + 1, *d, 0, 0, 0});
            if (parts && r.literal(" GMT") && r.done()) return parts;
          }
        }
      }
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    DateReader r(text);
    if (r.one_of(kShortDays) && r.literal(" ")) {
      auto m = r.one_of(kMonths);
      if (m && r.literal(" ")) {
        std::optional<int> d;
        if (r.literal(" ")) {
          d = r.digits(1);
        } else {
          d = r.digits(2);
        }
        if (d && r.literal(" ")) {
          auto parts = read_time(r, {0, static_cast<int>(*m) + 1, *d, 0, 0, 0});
          if (parts && r.literal(" ")) {
            auto y = r.digits(4);
            if (y && r.done()) {
              parts->year = *y;
              return parts;
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  auto p = parse_date_parts(text);
  if (!p || p->day < 1 || p->day > 31 || p->hour > 23 || p->minute > 59 || p->second > 60) return std::nullopt;
  const std::int64_t days = days_from_civil(p->year, static_cast<unsigned>(p->month), static_cast<unsigned>(p->day));
  // A day its month does not have (30 February, 31 April) would count on into the next month.
  if (civil_from_days(days).day != static_cast<unsigned>(p->day)) return std::nullopt;
  return days * 86400 + p->hour * 3600 + p->minute * 60 + p->second;
}

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

Result<HttpClient> build_cloud_client(const std::shared_ptr<ExtraCaFiles>& ca_files) {
  return HttpClient::create({.total_timeout = std::chrono::seconds(300),
                             .min_tls = TlsVersion::v1_2,
                             .https_only = true,
                             .follow_redirects = false,
                             .proxy = ProxyMode::none,
                             .environment = read_http_environment(ca_files)});
}

}  // namespace

Result<HttpClient> cloud_http_client(const std::shared_ptr<ExtraCaFiles>& ca_files) {
  // Built once; a failed build is kept for the life of the process.
  static const Result<HttpClient> client = build_cloud_client(ca_files);
  if (!client) return fail("Cannot initialize the cloud connection");
  return *client;
}

Result<std::string> maker_api_url(std::string_view path, const std::optional<std::string>& base) {
  if (!base) {
    TAVRIN_ASSIGN_OR_RETURN(std::string origin, models::providers::maker_api_base());
    return origin + std::string(path);
  }
  std::string origin = *base;
  while (origin.ends_with('/')) origin.pop_back();
  if (origin.empty()) return fail(std::string(models::providers::kCloudNotConfiguredText));
  return origin + std::string(path);
}

std::uint64_t unix_now_secs(const Clock& clock) { return unix_seconds(clock.system_now()); }

std::uint64_t cloud_now_secs(const Clock& clock, std::int64_t offset) {
  const std::uint64_t now = unix_now_secs(clock);
  if (offset >= 0) {
    const auto up = static_cast<std::uint64_t>(offset);
    return now > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max() : now + up;
  }
  const std::uint64_t down = offset == std::numeric_limits<std::int64_t>::min()
                                 ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                 : static_cast<std::uint64_t>(-offset);
  return now < down ? 0 : now - down;
}


Result<std::int64_t> server_clock_offset(std::optional<std::string_view> date, std::uint64_t local_secs) {
  if (!date) return fail(std::string(kCheckClockText));
  auto server = parse_http_date(*date);
  if (!server || *server < 0 || local_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(std::string(kCheckClockText));
  }
  const std::int64_t offset = *server - static_cast<std::int64_t>(local_secs);
  if (offset > 900 || offset < -900) return fail(std::string(kCheckClockText));
  return offset;
}

std::optional<std::string> dpop_error_code(int status, const HttpHeaders& headers) {
  if (status != 401) return std::nullopt;
  auto value = headers.get("WWW-Authenticate");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view kPrefix = "DPoP error=\"";
  if (value->size() < kPrefix.size() + 1 || !value->starts_with(kPrefix) || value->back() != '"') return std::nullopt;
  return std::string(value->substr(kPrefix.size(), value->size() - kPrefix.size() - 1));
}

std::optional<std::string> personal_cloud_status_error(int status) {
  if (status == 403) return std::string(kAccessDeniedText);
  if (status >= 500 && status <= 599) return std::string(kServiceUnavailableText);
  return std::nullopt;
}

Result<std::string> credential_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return fail(std::string(kInvalidCloudCredentialText));
  }
  return std::string(value);
}

Status ensure_owner_current(const OwnerSnapshot& owner) {
  if (!owner.session || owner.session->generation() != owner.generation) return fail(std::string(kSignInRequiredText));
  TAVRIN_ASSIGN_OR_RETURN(std::string account, accounts::personal_cloud_account(owner.credential_owner));
  if (account != owner.account_id) return fail(std::string(kSignInRequiredText));
  return {};
}

namespace {

// `owner` none: a request that enrols a key and belongs to no account yet.
Task<Result<HttpBodyStream>> send_with_proofs(HttpClient client, HttpClientRequest request,
                                              std::optional<std::string> access_token,
                                              std::optional<OwnerSnapshot> owner, dpop::DpopSigner signer,
                                              std::shared_ptr<CloudClockOffset> cloud_clock) {
  // The call's own copy of the access token goes back to the allocator wiped, whichever way it ends.
  struct TokenWipe {
    std::optional<std::string>& token;
    ~TokenWipe() {
      if (token) wipe_string(*token);
    }
  } token_wipe{access_token};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (owner) TAVRIN_CO_RETURN_IF_ERROR(ensure_owner_current(*owner));
    // A body read while sending (parts, a file) may not be the same bytes again for the second attempt.
    if (!request.multipart.empty() || request.body_file) co_return fail("Cloud operation requires a replayable body");
    HttpClientRequest copy = request;
    const std::string jti = new_uuid_v4();
    const std::uint64_t iat =
        cloud_now_secs(*client.config().clock, cloud_clock->seconds.load(std::memory_order_relaxed));
    auto proof = dpop::create_dpop_proof(signer, copy.method, copy.url, access_token, iat, jti);
    if (!proof) co_return std::unexpected(std::move(proof).error());
    WipedString proof_text(std::move(*proof));
    auto proof_header = credential_header_value(proof_text.str());
    if (!proof_header) co_return std::unexpected(std::move(proof_header).error());
    std::erase_if(copy.headers, [](const HttpRequestHeader& h) {
      return h.name == "DPoP" || h.name == "Authorization";
    });
    copy.set_header("DPoP", std::move(*proof_header), HeaderValue::sensitive);
    if (access_token) {
      const WipedString scheme_and_token("DPoP " + *access_token);
      auto authorization = credential_header_value(scheme_and_token.str());
      if (!authorization) co_return std::unexpected(std::move(authorization).error());
      copy.set_header("Authorization", std::move(*authorization), HeaderValue::sensitive);
    }
    Task<Result<HttpBodyStream>> sending = client.open(std::move(copy));
    auto response = co_await std::move(sending);
    if (!response) co_return fail(std::string(kCloudUnconfirmedText));
    const auto code = dpop_error_code(response->status(), response->headers());
    if (code == "proof_clock_skew") {
      if (attempt == 1) co_return fail(std::string(kCheckClockText));
      std::optional<std::string_view> date = response->headers().get("Date");
      if (date && !is_visible_ascii(*date)) date.reset();
      auto offset = server_clock_offset(date, unix_now_secs(*client.config().clock));
      if (!offset) co_return std::unexpected(std::move(offset).error());
      cloud_clock->seconds.store(*offset, std::memory_order_relaxed);
      continue;
    }
    if (code == "invalid_dpop_proof") co_return fail(std::string(kProofRejectedText));
    co_return std::move(*response);
  }
  co_return fail(std::string(kCheckClockText));
}

}  // namespace

Task<Result<HttpBodyStream>> open_signed_request(HttpClient client, HttpClientRequest request,
                                                 std::optional<std::string> access_token, OwnerSnapshot owner,
                                                 dpop::DpopSigner signer,
                                                 std::shared_ptr<CloudClockOffset> cloud_clock) {
  return send_with_proofs(std::move(client), std::move(request), std::move(access_token), std::move(owner),
                          std::move(signer), std::move(cloud_clock));
}

Task<Result<HttpBodyStream>> open_unowned_signed_request(HttpClient client, HttpClientRequest request,
                                                         dpop::DpopSigner signer,
                                                         std::shared_ptr<CloudClockOffset> cloud_clock) {
  return send_with_proofs(std::move(client), std::move(request), std::nullopt, std::nullopt, std::move(signer),
                          std::move(cloud_clock));
}

}  // namespace tavrin::auth::personal
