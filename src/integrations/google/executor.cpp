#include "integrations/google/executor.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/pieces.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"
#include "integrations/google/request.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

constexpr auto kDocumentLifetime = std::chrono::seconds(86'400);
constexpr std::uint32_t kDefaultPageLimit = 10;
constexpr std::uint64_t kDefaultPageDelayMs = 100;

// The arguments object as read: a call_member of another kind than the accepted one counts as absent, except
// `params`.
struct GoogleCallArgs {
  json params = json::object();
  std::optional<json> body;
  std::optional<std::string> upload_path;
  std::optional<std::string> output_path;
  std::optional<std::string> upload_content_type;
  std::uint64_t page_delay_ms = kDefaultPageDelayMs;
  std::uint32_t page_limit = kDefaultPageLimit;
  bool page_all = false;
};

std::optional<std::string> call_text(const json& object, const char* name) {
  const json* value = json_member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A JSON integer from 0 to 2^64 - 1; fractions, exponents and texts are not.
std::optional<std::uint64_t> call_count(const json& object, const char* name) {
  const json* value = json_member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

Result<GoogleCallArgs> read_call_args(const json& arguments) {
  GoogleCallArgs args;
  if (const json* params = json_member(arguments, "params")) {
    if (!params->is_object()) return fail(std::string("'params' must be a JSON object"));
    args.params = *params;
  }
  if (const json* body = json_member(arguments, "json")) args.body = *body;
  args.upload_path = call_text(arguments, "upload_path");
  args.output_path = call_text(arguments, "output_path");
  args.upload_content_type = call_text(arguments, "upload_content_type");
  if (auto delay = call_count(arguments, "page_delay_ms")) args.page_delay_ms = *delay;
  // Held as a 32-bit count: larger values wrap.
  if (auto limit = call_count(arguments, "page_limit")) args.page_limit = static_cast<std::uint32_t>(*limit);
  if (const json* all = json_member(arguments, "page_all"); all && all->is_boolean()) args.page_all = all->get<bool>();
  return args;
}

bool blank_field(std::string_view text) { return text.find_first_not_of(" \t\n\f\r\v") == std::string_view::npos; }

// The pause between pages, held to what the runtime's timer can count: a larger value waits as long as
// the timer can, where a plain conversion would wrap to a negative wait and not pause at all.
std::chrono::milliseconds page_pause(std::uint64_t delay_ms) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max());
  if (delay_ms >= static_cast<std::uint64_t>(kLongest.count())) return kLongest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms));
}

Task<Result<json>> fetch_all_pages(const GoogleApiServices& services, const RestMethod& method,
                                   const std::string& access_token, const BuiltGoogleRequest& built,
                                   const GoogleCallArgs& args) {
  QueryPairs base = built.query;
  // A paged answer must name its next page, or the loop would stop after the field mask's first page.
  if (method.parameters.contains("pageToken")) {
    for (auto& [name, value] : base)
      if (name == "fields" && !blank_field(value)) value += ",nextPageToken";
  }
  json pages = json::array();
  std::optional<std::string> next_token;
  std::uint32_t count = 0;
  while (true) {
    QueryPairs query = base;
    if (next_token) query.emplace_back("pageToken", *next_token);
    GoogleRequest request{.access_token = access_token,
                          .method = &method,
                          .url = built.url,
                          .query = std::move(query),
                          .body = args.body,
                          .upload_path = args.upload_path,
                          .upload_content_type = args.upload_content_type,
                          .output_path = std::nullopt};
    TAVRIN_CO_ASSIGN_OR_RETURN(json page, co_await send_google_request(services.client_config, std::move(request)));
    next_token.reset();
    if (const json* token = json_member(page, "nextPageToken"); token && token->is_string())
      next_token = token->get<std::string>();
    pages.push_back(std::move(page));
    ++count;
    if (!next_token || count >= args.page_limit) break;
    if (args.page_delay_ms > 0) co_await services.pause(page_pause(args.page_delay_ms));
  }
  co_return pages;
}

}  // namespace

std::shared_ptr<const RestDescription> DiscoveryRegistry::fresh(const std::string& service, MonotonicTime now) const {
  std::shared_lock lock(mutex_);
  auto found = entries_.find(service);
  if (found == entries_.end() || now - found->second.loaded_at > kDocumentLifetime) return nullptr;
  return found->second.document;
}

void DiscoveryRegistry::store(const std::string& service, std::shared_ptr<const RestDescription> document,
                              MonotonicTime now) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(service, Entry{std::move(document), now});
}

Task<Result<GoogleServiceDocument>> google_service_document(const GoogleApiServices& services, std::string service) {
  TAVRIN_CO_ASSIGN_OR_RETURN(google::GoogleServiceSpec spec, google::google_service_spec(service));
  const std::string name(spec.name);
  if (auto document = services.registry->fresh(name, services.discovery.clock->monotonic_now()))
    co_return GoogleServiceDocument{spec, std::move(document)};
  TAVRIN_CO_ASSIGN_OR_RETURN(std::filesystem::path cache,
                             services.cache_dir ? services.cache_dir() : google_discovery_cache_dir());
  TAVRIN_CO_ASSIGN_OR_RETURN(RestDescription loaded,
                             co_await load_discovery_document(services.discovery, std::string(spec.discovery_name),
                                                              std::string(spec.version), std::move(cache)));
  auto document = std::make_shared<const RestDescription>(std::move(loaded));
  services.registry->store(name, document, services.discovery.clock->monotonic_now());
  co_return GoogleServiceDocument{spec, std::move(document)};
}

Result<const RestMethod*> resolve_google_method(const google::GoogleServiceSpec& spec, const RestDescription& document,
                                                const std::vector<std::string>& resources, std::string_view method) {
  if (resources.empty()) return fail(std::string("Method path must include at least one resource"));
  auto top = document.resources.find(resources.front());
  if (top == document.resources.end()) return fail("Resource '" + resources.front() + "' not found");
  const RestResource* resource = &top->second;
  for (std::size_t at = 1; at < resources.size(); ++at) {
    auto nested = resource->resources.find(resources[at]);
    if (nested == resource->resources.end()) {
      const std::vector<std::string> before(resources.begin(), resources.begin() + static_cast<std::ptrdiff_t>(at));
      return fail("Resource '" + join_pieces(before, ".") + "." + resources[at] + "' not found");
    }
    resource = &nested->second;
  }
  const std::string dotted = join_pieces(resources, ".") + "." + std::string(method);
  auto found = resource->methods.find(std::string(method));
  if (found == resource->methods.end()) return fail("Method '" + dotted + "' not found");
  const RestMethod& resolved = found->second;
  if (resolved.scopes.empty()) return &resolved;
  const std::string_view bundle = google::google_bundle_scope(spec.service);
  for (const std::string& scope : resolved.scopes)
    if (scope == bundle) return &resolved;
  return fail("Method '" + dotted + "' requires scopes outside the current '" + std::string(spec.name) +
              "' auth bundle");
}

Task<Result<json>> execute_google_method(const GoogleApiServices& services, const RestDescription& document,
                                         const RestMethod& method, json arguments, google::GoogleService service) {
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleCallArgs args, read_call_args(arguments));
  const bool media_upload = method.supports_media_upload && args.upload_path;
  TAVRIN_CO_ASSIGN_OR_RETURN(BuiltGoogleRequest built,
                             build_google_request_url(document, method, args.params, media_upload,
                                                      args.body.has_value()));
  TAVRIN_CO_RETURN_IF_ERROR(check_google_api_url(built.url));
  // Once per call: a token that expires during a long paged call is used to its end.
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string access_token, co_await google::google_access_token(*services.account, service));
  if (args.page_all) co_return co_await fetch_all_pages(services, method, access_token, built, args);
  GoogleRequest request{.access_token = std::move(access_token),
                        .method = &method,
                        .url = std::move(built.url),
                        .query = std::move(built.query),
                        .body = std::move(args.body),
                        .upload_path = std::move(args.upload_path),
                        .upload_content_type = std::move(args.upload_content_type),
                        .output_path = std::move(args.output_path)};
  co_return co_await send_google_request(services.client_config, std::move(request));
}

Task<Result<json>> call_google_method(const GoogleApiServices& services, std::string service,
                                      std::vector<std::string> resources, std::string method, json arguments) {
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleServiceDocument found, co_await google_service_document(services, std::move(service)));
  TAVRIN_CO_ASSIGN_OR_RETURN(const RestMethod* resolved,
                             resolve_google_method(found.spec, *found.document, resources, method));
  // `found` holds the document until the executor is done with the method inside it.
  co_return co_await execute_google_method(services, *found.document, *resolved, std::move(arguments),
                                           found.spec.service);
}

namespace {

// Holds the services for as long as the call runs, whoever drops the caller meanwhile.
Task<Result<json>> call_with(std::shared_ptr<const GoogleApiServices> services, std::string service,
                             std::vector<std::string> resources, std::string method, json arguments) {
  co_return co_await call_google_method(*services, std::move(service), std::move(resources), std::move(method),
                                        std::move(arguments));
}

}  // namespace

google::CallGoogleMethod google_method_caller(std::shared_ptr<const GoogleApiServices> services) {
  return [services = std::move(services)](std::string service, std::vector<std::string> resources, std::string method,
                                          json arguments) {
    return call_with(services, std::move(service), std::move(resources), std::move(method), std::move(arguments));
  };
}

}  // namespace tavrin::integrations::google
