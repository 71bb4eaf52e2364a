#include "app/update_transport.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/build_config.hpp"
#include "core/json.hpp"
#include "local_tls/local_tls.hpp"
#include "platform/framework/resources.hpp"

namespace tavrin::app {
namespace fw = platform::framework;
namespace {

// A release document is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxReleaseDocumentBytes = std::size_t{1} << 20;

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty: a release
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Result<Version> parse_version(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return fail("invalid version \"" + std::string(original) + "\""); };
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);  // build: no order
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return invalid();
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return invalid();
      }
      v.pre.emplace_back(id);
    }
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return invalid();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!all_digits(numbers[i]) || numbers[i].size() > 18) return invalid();
    std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), *fields[i]);
  }
  return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);  // a release is newer
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The URL's scheme in lower case; none unless it is "<scheme>://<host>...".
std::optional<std::string> url_scheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = url.substr(colon + 3);
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  return scheme;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Result<std::string> text_member(const nlohmann::json& object, const char* name, std::string_view where) {
  const nlohmann::json* value = member(object, name);
  if (value == nullptr || !value->is_string()) {
    return fail("the release document has no text `" + std::string(name) + "`" + std::string(where));
  }
  return value->get<std::string>();
}

// The release document's entry for this platform: under `platforms`, or the document itself when it
// describes a single package.
Result<fw::UpdateInfo> read_release(const std::string& document) {
  auto parsed = parse_json(document);
  if (!parsed || !parsed->is_object()) return fail("the release document is not a JSON object");
  const nlohmann::json& doc = *parsed;
  fw::UpdateInfo info;
  TAVRIN_ASSIGN_OR_RETURN(info.version, text_member(doc, "version", ""));
  if (const auto* notes = member(doc, "notes"); notes != nullptr) {
    if (!notes->is_string()) return fail("the release document's `notes` is not text");
    info.body = notes->get<std::string>();
  }
  if (const auto* date = member(doc, "pub_date"); date != nullptr && date->is_string()) {
    info.date = date->get<std::string>();
  }
  const nlohmann::json* entry = &doc;
  std::string where;
  if (const auto* platforms = member(doc, "platforms")) {
    where = " for " + std::string(kUpdatePlatform);
    const auto* found = platforms->is_object() ? member(*platforms, std::string(kUpdatePlatform).c_str()) : nullptr;
    if (found == nullptr || !found->is_object()) {
      return fail("the release document offers nothing for the platform " + std::string(kUpdatePlatform));
    }
    entry = found;
  }
  TAVRIN_ASSIGN_OR_RETURN(info.download_url, text_member(*entry, "url", where));
  TAVRIN_ASSIGN_OR_RETURN(info.signature, text_member(*entry, "signature", where));
  if (!url_scheme(info.download_url)) return fail("the release document's package `url` is not a URL");
  info.raw_json = document;
  return info;
}

Task<Result<std::string>> read_document(const HttpClient& client, const std::string& endpoint, bool& no_content) {
  HttpClientRequest request("GET", endpoint);
  request.set_header("Accept", "application/json");
  Task<Result<HttpBodyStream>> opening = client.open(std::move(request));
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream stream, co_await std::move(opening));
  if (stream.status() == 204) {
    no_content = true;
    co_return std::string();
  }
  if (stream.status() < 200 || stream.status() > 299) {
    co_return fail("the update feed answered with HTTP status " + std::to_string(stream.status()));
  }
  std::string body;
  for (;;) {
    Task<Result<std::optional<std::string>>> reading = stream.next();
    TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> chunk, co_await std::move(reading));
    if (!chunk) break;
    body += *chunk;
    if (body.size() > kMaxReleaseDocumentBytes) co_return fail("the release document is larger than 1 MiB");
  }
  co_return body;
}

}  // namespace

UpdateCheckOptions update_check_options_from_environment() {
  const char* from_environment = std::getenv("TAVRIN_UPDATE_BASE");
  std::string base = from_environment != nullptr && *from_environment != '\0' ? from_environment
                                                                               : build_config::kUpdateBase;
  while (base.ends_with('/')) base.pop_back();
  return UpdateCheckOptions{.feed_base = std::move(base)};
}

UpdateCheckOptions update_check_options(const fw::AppHandle& app) {
  if (auto managed = app.try_state<UpdateCheckOptions>()) return *managed;
  return update_check_options_from_environment();
}

fw::UpdaterConfig app_updater_config(const UpdateCheckOptions& options) {
  return fw::UpdaterConfig{{options.feed_base + std::string(kUpdateFeedPath)}, build_config::kUpdatePublicKey};
}

std::optional<std::string> update_feed_endpoint(const UpdateCheckOptions& options) {
  fw::UpdaterConfig config = app_updater_config(options);
  if (config.endpoints.empty()) return std::nullopt;
  return std::move(config.endpoints.front());
}

HttpClientConfig update_transport_config(const UpdateCheckOptions& options) {
  HttpClientConfig config = local_tls::https_client_preset();
  config.min_tls = TlsVersion::v1_2;
  config.https_only = true;
  config.proxy = ProxyMode::system;
  config.total_timeout = std::chrono::seconds(60);
  config.extra_ca_pem = options.extra_trust_pem;
  return config;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  TAVRIN_ASSIGN_OR_RETURN(Version va, parse_version(a));
  TAVRIN_ASSIGN_OR_RETURN(Version vb, parse_version(b));
  for (auto [x, y] : {std::pair{va.major, vb.major}, std::pair{va.minor, vb.minor}, std::pair{va.patch, vb.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre(va.pre, vb.pre);
}

Task<Result<std::optional<fw::UpdateInfo>>> fetch_app_update(HttpClient client, fw::UpdaterConfig config,
                                                             std::string current_version) {
  if (config.endpoints.empty()) co_return fail("the updater has no endpoint");
  std::optional<Error> last_error;
  // The endpoints are tried in order; the first that answers with a release document decides.
  for (const std::string& endpoint : config.endpoints) {
    bool no_content = false;
    Task<Result<std::string>> reading = read_document(client, endpoint, no_content);
    auto document = co_await std::move(reading);
    if (document && no_content) co_return std::optional<fw::UpdateInfo>{};
    if (!document) {
      last_error = document.error();
      continue;
    }
    Result<fw::UpdateInfo> release = read_release(*document);
    if (!release) {
      last_error = release.error();
      continue;
    }
    TAVRIN_CO_ASSIGN_OR_RETURN(int order, compare_versions(release->version, current_version));
    if (order <= 0) co_return std::optional<fw::UpdateInfo>{};
    if (release->version.starts_with('v')) release->version.erase(0, 1);
    release->current_version = current_version;
    co_return std::optional<fw::UpdateInfo>(std::move(*release));
  }
  Error error = std::move(*last_error);
  error.add_context("could not fetch a valid release document from the update feed");
  co_return fail(std::move(error));
}

Task<Result<nlohmann::ordered_json>> check_app_update(fw::AppHandle app, std::optional<fw::Window> window) {
  const UpdateCheckOptions options = update_check_options(app);
  auto updater = std::make_shared<fw::Updater>(app_updater_config(options));
  HttpClientConfig config = update_transport_config(options);
  config.environment = read_http_environment(app.try_state<ExtraCaFiles>());
  auto client = HttpClient::create(std::move(config));
  if (!client) co_return fail(client.error());
  const std::string current = app.config().version.empty() ? std::string(kAppVersion) : app.config().version;
  auto check = [client = *client, current](const fw::UpdaterConfig& config) {
    return fetch_app_update(client, config, current);
  };
  // Downloading and installing belong to the commands that take the update's rid.
  updater->set_hooks(check, {});

  Task<Result<std::optional<fw::UpdateInfo>>> checking = updater->check();
  auto found = co_await std::move(checking);
  if (!found) co_return fail(found.error());
  if (!*found) co_return nlohmann::ordered_json(nullptr);
  fw::UpdateInfo& update = **found;
  if (url_scheme(update.download_url) != "https") co_return fail("Update packages must use HTTPS");
  if (!window) co_return fail("The update check needs an open Tavrin window.");
  TAVRIN_CO_ASSIGN_OR_RETURN(auto resources, window->resources());

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["currentVersion"] = update.current_version;
  answer["version"] = update.version;
  answer["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json(nullptr);
  answer["rawJson"] = parse_ordered_json(update.raw_json).value_or(nlohmann::ordered_json(nullptr));
  answer["rid"] = resources->add(std::make_shared<AppUpdate>(AppUpdate{updater, std::move(update)}));
  co_return answer;
}

}  // namespace tavrin::app
