#include "mcp/google_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "auth/http.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

constexpr auto kPlainTimeout = std::chrono::seconds(60);
constexpr auto kUploadTimeout = std::chrono::seconds(120);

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

// The whole upload file, which must be a regular file: a FIFO or a device would block or never end.
Result<std::string> read_upload_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string("Could not read the upload file"));
  std::string data;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return fail(std::string("Could not read the upload file"));
  return data;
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
  if (!is_media_type(content_type)) return fail(std::string("Invalid upload content type"));
  TAVRIN_ASSIGN_OR_RETURN(std::string file, read_upload_file(*call.upload_path));
  HttpClientRequest request("POST", append_query_pairs(call.url, call.query));
  if (!call.body) {
    // uploadType=media: the file is the whole body.
    request.set_header("Content-Type", content_type);
    request.body = std::move(file);
    return request;
  }
  // uploadType=multipart is multipart/related: the metadata, then the file.
  TAVRIN_ASSIGN_OR_RETURN(Bytes random, random_bytes(16));
  const std::string boundary = "tavrin_" + hex_encode(random);
  request.set_header("Content-Type", "multipart/related; boundary=" + boundary);
  request.body = "--" + boundary + "\r\nContent-Type: application/json;charset=UTF-8\r\n\r\n" + call.body->dump() +
                 "\r\n--" + boundary + "\r\nContent-Type: " + content_type + "\r\n\r\n" + file + "\r\n--" + boundary +
                 "--\r\n";
  return request;
}

// A parameter's value as the URL carries it.
Result<std::string> parameter_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number() || value.is_null()) return value.dump();
  return fail(std::string("Only string, number, boolean, and null parameters are supported"));
}

}  // namespace

Status validate_google_api_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || url.find('#') != std::string_view::npos)
    return fail(std::string("Remote service URLs must use https without credentials or fragments"));
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos)
    return fail(std::string("Remote service URLs must use https without credentials or fragments"));
  if (authority.empty()) return fail(std::string("Invalid HTTPS endpoint"));
  std::string_view host = authority;
  std::string_view port = "443";
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
      return fail(std::string("Invalid Google API URL"));
  }
  if (host.empty()) return fail(std::string("Invalid Google API URL"));
  const std::string lowered = ascii_lower(host);
  const std::string dotted = "." + std::string(kGoogleApiDomain);
  const bool on_domain = lowered == kGoogleApiDomain || lowered.ends_with(dotted);
  if (!on_domain || port.find_first_not_of('0') == std::string_view::npos || std::stoul(std::string(port)) != 443)
    return fail("Google API URL must use " + std::string(kGoogleApiDomain) + " on port 443");
  return {};
}

Result<BuiltGoogleRequest> build_google_request(const RestDescription& document, const RestMethod& method,
                                                const json& params, bool media_upload, bool has_body) {
  const std::string method_name = method.id.value_or(method.path);
  std::string path = method.path;
  std::string base = document.root_url + document.service_path;
  if (media_upload) {
    if (!method.simple_upload)
      return fail(std::string("Method supports media upload but no upload path found in Discovery document"));
    path = method.simple_upload->path;
    base = document.root_url;
    if (base.ends_with('/') && path.starts_with('/')) base.pop_back();
  }
  auto declared = [&](const std::string& name) -> const MethodParameter* {
    if (auto it = method.parameters.find(name); it != method.parameters.end()) return &it->second;
    if (auto it = document.parameters.find(name); it != document.parameters.end()) return &it->second;
    return nullptr;
  };
  // Path variables.
  std::string expanded;
  for (std::size_t at = 0; at < path.size();) {
    const auto open = path.find('{', at);
    if (open == std::string::npos) {
      expanded += path.substr(at);
      break;
    }
    const auto close = path.find('}', open);
    if (close == std::string::npos || close == open + 1) return fail("Invalid path template: " + path);
    expanded += path.substr(at, open - at);
    std::string name = path.substr(open + 1, close - open - 1);
    const bool reserved = name.starts_with('+');
    if (reserved) name.erase(0, 1);
    auto value = params.is_object() ? params.find(name) : params.end();
    if (!params.is_object() || value == params.end() || value->is_null())
      return fail("Required path parameter '" + name + "' is missing");
    TAVRIN_ASSIGN_OR_RETURN(std::string text, parameter_text(*value));
    expanded += reserved ? text : form_encode(text);
    at = close + 1;
  }
  BuiltGoogleRequest built{base + expanded, {}};
  for (const auto& [name, parameter] : method.parameters) {
    const bool in_path = parameter.location && *parameter.location == "path";
    if (parameter.required && !in_path && (!params.contains(name) || params.at(name).is_null()))
      return fail("Required parameter '" + name + "' is missing. Provide it via params.");
  }
  if (params.is_object()) {
    for (const auto& [name, value] : params.items()) {
      const MethodParameter* parameter = declared(name);
      if (!parameter) return fail("Unknown parameter '" + name + "' for method " + method_name);
      if (parameter->location && *parameter->location == "path") continue;
      if (value.is_null()) continue;
      TAVRIN_ASSIGN_OR_RETURN(std::string text, parameter_text(value));
      built.query.emplace_back(name, std::move(text));
    }
  }
  if (media_upload) built.query.emplace_back("uploadType", has_body ? "multipart" : "media");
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
    auto parsed = json::parse(body, nullptr, false);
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
  auto parsed = json::parse(body, nullptr, false);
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
    std::ofstream out(*output_path, std::ios::binary | std::ios::trunc);
    if (out) out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out) return fail("Failed to write binary response: " + std::string(std::strerror(errno)));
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
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, https_client(client_config, timeout));
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream response, co_await auth::send_service_request(std::move(client), std::move(request)));
  const int status = response.status();
  auto body = co_await response.read_all();
  if (!body) co_return fail(std::string("Could not read the Google API response"));
  co_return classify_google_response(status, *body, call.output_path);
}

}  // namespace tavrin::mcp
