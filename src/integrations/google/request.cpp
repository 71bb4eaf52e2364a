#include "integrations/google/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/service_request.hpp"
#include "core/json.hpp"
#include "core/encoding.hpp"
#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/text.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

constexpr auto kPlainTimeout = std::chrono::seconds(60);
constexpr auto kUploadTimeout = std::chrono::seconds(120);
constexpr std::size_t kMaxGoogleDownload = std::size_t{1} << 30;

// Appends a filled placeholder. A piece of it that makes a whole path segment "." or ".." would be
// resolved away by the URL parser, so the request would reach the parent resource (a calendar for an
// event id ".."): such dots go percent-encoded and the service sees the id as given.
void append_placeholder_text(std::string& out, std::string_view text, bool after_separator, bool before_separator) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool whole_segment = (start > 0 || after_separator) && (slash != std::string_view::npos || before_separator);
    if (whole_segment && (piece == "." || piece == "..")) {
      for (std::size_t dot = 0; dot < piece.size(); ++dot) out += "%2E";
    } else {
      out += piece;
    }
    if (slash == std::string_view::npos) return;
    out += '/';
    start = slash + 1;
  }
}

bool is_tchar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_tchar(c)) return false;
  return true;
}

// type "/" subtype, then optional ";" parameters.
bool is_media_type(std::string_view text) {
  const std::string_view essence = text.substr(0, text.find(';'));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  return is_token(essence.substr(0, slash)) && is_token(trim_unicode_space_end(essence.substr(slash + 1)));
}

// The upload file must be a regular file: a FIFO or a device would block or never end. It is read while
// the request is sent, not here.
Status check_upload_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("Could not read the upload file"));
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) return fail(std::string("Could not read the upload file"));
  return {};
}

// The answer written to the output file in one piece, the file created or cut to it. A pipe, socket or
// folder in its place is refused before anything is written: a pipe would hold the call (and its thread)
// until something reads it.
Status write_output_file(const std::string& path, std::string_view body) {
  const auto failed = [](std::string_view why) { return fail("Failed to write binary response: " + std::string(why)); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ENXIO || errno == EISDIR) return failed(path + " is not a regular file");
    return failed(std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(std::strerror(error));
  }
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return failed(path + " is not a regular file");
  }
  int error = 0;
  if ((S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    error = errno;
  for (std::size_t at = 0; error == 0 && at < body.size();) {
    const ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return failed(std::strerror(error));
  return {};
}

Result<HttpClient> https_client(const HttpClientConfig& base, std::chrono::milliseconds timeout) {
  HttpClientConfig config = base;
  config.total_timeout = timeout;
  config.https_only = true;
  config.follow_redirects = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) return fail(std::string("Could not initialize the secure connection"));
  return client;
}

Result<HttpClientRequest> upload_request(const GoogleRequest& call) {
  const std::string content_type = call.upload_content_type.value_or("application/octet-stream");
  TAVRIN_RETURN_IF_ERROR(check_upload_file(*call.upload_path));
  if (!is_media_type(content_type)) return fail(std::string("Invalid upload content type"));
  HttpClientRequest request("POST", append_query_pairs(call.url, call.query));
  if (!call.body) {
    // uploadType=media: the file is the whole body.
    request.set_header("Content-Type", content_type);
    request.body_file = *call.upload_path;
    return request;
  }
  // uploadType=multipart, sent as a form (which Google's upload endpoints take as well): the metadata
  // part, then the file part under the file's own name; the client draws the boundary.
  request.multipart.push_back(MultipartPart{.name = "metadata", .data = call.body->dump(), .file_path = std::nullopt,
                                            .filename = std::nullopt, .content_type = "application/json;charset=UTF-8"});
  request.multipart.push_back(MultipartPart{.name = "file", .data = {}, .file_path = *call.upload_path,
                                            .filename = std::filesystem::path(*call.upload_path).filename().string(),
                                            .content_type = content_type});
  return request;
}

// The names of a template's placeholders (leading "+" removed); none when a "{" has no "}" after it.
std::optional<std::vector<std::string>> placeholders(std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t at = path.find('{'); at != std::string_view::npos; at = path.find('{', at)) {
    const auto close = path.find('}', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = path.substr(at + 1, close - at - 1);
    while (name.starts_with('+')) name.remove_prefix(1);
    names.emplace_back(name);
    at = close + 1;
  }
  return names;
}

// The URL as libcurl, which sends the request, reads it; none when it makes no URL.
CurlUrl parse_url(std::string_view text) {
  CurlUrl url(curl_url());
  const std::string address(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

// No control character (C0, DEL, C1) or backslash; a URL the parser reads, https, with a host and no user
// name, password or fragment; then no query, not even an empty one.
Status check_https_endpoint(std::string_view url) {
  constexpr std::string_view kRefused = "Remote service URLs must use https without credentials or fragments";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    const bool c1 = byte == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(url[i + 1]) <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || url[i] == '\\' || c1) return fail(std::string(kRefused));
  }
  const CurlUrl parsed = parse_url(url);
  if (!parsed) return fail(std::string(kRefused));
  const std::optional<std::string> scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = curl_url_part(parsed.get(), CURLUPART_HOST);
  // The parser reports no empty fragment or query; past the host a '#' or '?' can only begin one.
  if (!scheme || ascii_lower(*scheme) != "https" || !host || host->empty() ||
      curl_url_part(parsed.get(), CURLUPART_USER) || curl_url_part(parsed.get(), CURLUPART_PASSWORD) ||
      curl_url_part(parsed.get(), CURLUPART_FRAGMENT) || url.find('#') != std::string_view::npos)
    return fail(std::string(kRefused));
  if (curl_url_part(parsed.get(), CURLUPART_QUERY) || url.find('?') != std::string_view::npos)
    return fail(std::string("HTTPS endpoint must not contain a query"));
  return {};
}

}  // namespace

bool reserved_google_parameter(std::string_view name) {
  // The system sets the upload type itself, and sends the token only in the Authorization header.
  static constexpr std::string_view kReserved[] = {"key", "callback", "uploadType", "oauth_token", "access_token",
                                                   "upload_protocol"};
  for (std::string_view reserved : kReserved)
    if (name == reserved) return true;
  return false;
}

Result<std::string> param_value_text(const json& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return value.dump();
  return fail(std::string("Only string, number, boolean, and null parameters are supported"));
}

Result<std::string> expand_path_template(std::string_view path, const json& params) {
  std::string expanded;
  std::size_t at = 0;
  while (true) {
    const auto open = path.find('{', at);
    if (open == std::string_view::npos) {
      expanded += path.substr(at);
      return expanded;
    }
    const auto close = path.find('}', open);
    if (close == std::string_view::npos) return fail("Invalid path template: " + std::string(path));
    expanded += path.substr(at, open - at);
    std::string_view name = path.substr(open + 1, close - open - 1);
    const bool reserved = name.starts_with('+');
    while (name.starts_with('+')) name.remove_prefix(1);
    auto value = params.is_object() ? params.find(std::string(name)) : params.end();
    if (!params.is_object() || value == params.end())
      return fail("Required path parameter '" + std::string(name) + "' is missing");
    TAVRIN_ASSIGN_OR_RETURN(std::string text, param_value_text(*value));
    const bool after_separator = expanded.empty() || expanded.back() == '/';
    const bool before_separator = close + 1 == path.size() || path[close + 1] == '/';
    append_placeholder_text(expanded, reserved ? text : form_encode(text), after_separator, before_separator);
    at = close + 1;
  }
}

Status check_google_api_url(std::string_view url) {
  TAVRIN_RETURN_IF_ERROR(check_https_endpoint(url));
  const CurlUrl parsed = parse_url(url);
  const std::optional<std::string> host = parsed ? curl_url_part(parsed.get(), CURLUPART_HOST) : std::nullopt;
  const std::optional<std::string> port =
      parsed ? curl_url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) : std::nullopt;
  if (!host || host->empty() || !port) return fail(std::string("Invalid Google API URL"));
  const std::string lowered = ascii_lower(*host);
  const std::string dotted = "." + std::string(kGoogleApiDomain);
  const bool on_domain = lowered == kGoogleApiDomain || lowered.ends_with(dotted);
  if (!on_domain || *port != "443")
    return fail("Google API URL must use " + std::string(kGoogleApiDomain) + " on port 443");
  return {};
}

Result<BuiltGoogleRequest> build_google_request_url(const RestDescription& document, const RestMethod& method,
                                                    const json& params, bool media_upload, bool has_body) {
  const json empty = json::object();
  const json& given = params.is_object() ? params : empty;
  // The method's definition of a name replaces the document's; both visited in byte order of names.
  std::map<std::string, const MethodParameter*> definitions;
  for (const auto& [name, parameter] : document.parameters)
    if (!reserved_google_parameter(name)) definitions[name] = &parameter;
  for (const auto& [name, parameter] : method.parameters)
    if (!reserved_google_parameter(name)) definitions[name] = &parameter;
  for (const auto& [name, parameter] : definitions)
    if (parameter->required && !given.contains(name))
      return fail("Required parameter '" + name + "' is missing. Provide it via params.");
  for (const auto& [name, value] : given.items())
    if (!definitions.contains(name))
      return fail("Unknown parameter '" + name + "' for method " + method.id.value_or(method.path));
  const std::string base = document.base_url.value_or(document.root_url + document.service_path);
  std::string_view chosen = method.path;
  if (method.flat_path) {
    auto names = placeholders(*method.flat_path);
    bool all_given = names.has_value();
    if (names)
      for (const std::string& name : *names) all_given = all_given && given.contains(name);
    if (all_given) chosen = *method.flat_path;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string expanded, expand_path_template(chosen, given));
  BuiltGoogleRequest built{base + expanded, {}};
  for (const auto& [name, value] : given.items()) {
    const MethodParameter* definition = definitions.at(name);
    if (definition->location && *definition->location == "path") continue;
    if (value.is_array()) {
      for (const json& element : value) {
        TAVRIN_ASSIGN_OR_RETURN(std::string text, param_value_text(element));
        built.query.emplace_back(name, std::move(text));
      }
      continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(std::string text, param_value_text(value));
    built.query.emplace_back(name, std::move(text));
  }
  if (media_upload) {
    if (!method.simple_upload)
      return fail(std::string("Method supports media upload but no upload path found in Discovery document"));
    TAVRIN_ASSIGN_OR_RETURN(std::string upload_path, expand_path_template(method.simple_upload->path, given));
    std::string root = document.root_url;
    while (root.ends_with('/')) root.pop_back();
    built.url = root + upload_path;
    built.query.emplace_back("uploadType", has_body ? "multipart" : "media");
  }
  TAVRIN_RETURN_IF_ERROR(check_https_endpoint(built.url));
  return built;
}

std::string append_query_pairs(std::string url, const QueryPairs& pairs) {
  if (pairs.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode(pairs);
  return url;
}

Result<json> classify_google_response(int status, const std::string& body, const std::optional<std::string>& output_path) {
  if (status == 204) return json(nullptr);
  const std::string status_text = std::to_string(status);
  if (status < 200 || status > 299) {
    std::string message = "Request failed";
    auto parsed = tavrin::parse_json_or_discarded(body);
    if (parsed.is_object()) {
      auto error = parsed.find("error");
      if (error != parsed.end() && error->is_object()) {
        auto text = error->find("message");
        if (text != error->end() && text->is_string()) message = text->get<std::string>();
      }
    }
    return fail("Google API error " + status_text + ": " + message);
  }
  if (body.empty()) return fail(std::string("Empty response from Google API"));
  auto parsed = tavrin::parse_json_or_discarded(body);
  if (!parsed.is_discarded()) {
    if (parsed.is_object()) {
      if (auto error = parsed.find("error"); error != parsed.end()) {
        std::int64_t code = 0;
        std::string message = "Unknown error";
        if (error->is_object()) {
          auto c = error->find("code");
          if (c != error->end() && c->is_number_integer() &&
              (!c->is_number_unsigned() || c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
            code = c->get<std::int64_t>();
          auto m = error->find("message");
          if (m != error->end() && m->is_string()) message = m->get<std::string>();
        }
        return fail("Google API error " + std::to_string(code) + ": " + message);
      }
    }
    return parsed;
  }
  if (output_path) {
    TAVRIN_RETURN_IF_ERROR(write_output_file(*output_path, body));
    return json{{"bytes", body.size()}, {"writtenTo", *output_path}};
  }
  if (!is_valid_utf8(body)) return fail(std::string("Binary response returned without output_path"));
  return json(body);
}

Task<Result<json>> send_google_request(const HttpClientConfig& client_config, GoogleRequest call) {
  const bool upload = call.method->supports_media_upload && call.upload_path;
  HttpClientRequest request("GET", "");
  std::chrono::milliseconds timeout = kPlainTimeout;
  if (upload) {
    TAVRIN_CO_ASSIGN_OR_RETURN(request, upload_request(call));
    timeout = kUploadTimeout;
  } else {
    if (!is_token(call.method->http_method)) co_return fail(std::string("Invalid Google API method"));
    request = HttpClientRequest(call.method->http_method, append_query_pairs(call.url, call.query));
    if (call.body) {
      request.set_header("Content-Type", "application/json");
      request.body = call.body->dump();
    }
  }
  request.set_header("Authorization", "Bearer " + call.access_token, HeaderValue::sensitive);
  // A download saved to a file may be a large file; an answer read as JSON is not.
  if (call.output_path) request.max_body = kMaxGoogleDownload;
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, https_client(client_config, timeout));
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response, co_await tavrin::send_service_request(std::move(client), std::move(request)));
  const int status = response.status();
  auto body = co_await response.read_all();
  if (!body && body.error().code() == "too_large") co_return fail(std::string(kServiceAnswerTooLarge));
  if (!body) co_return fail(std::string("Could not read the Google API response"));
  co_return classify_google_response(status, *body, call.output_path);
}

}  // namespace tavrin::integrations::google
