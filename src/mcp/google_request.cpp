#include "mcp/google_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "auth/http.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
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

}  // namespace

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
