#include "chat/artifact_preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/http_server.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/socket_peer.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::chat {

namespace {

constexpr std::string_view kBootstrapPage =
    "<!doctype html>\r\n"
    "<html>\r\n"
    "<head>\r\n"
    "<meta charset=\"utf-8\">\r\n"
    "<title>Preview</title>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "<script>\r\n"
    "(function () {\r\n"
    "  var token = window.location.hash.slice(1);\r\n"
    "  if (window.parent === window || !/^[0-9a-f-]{36}$/.test(token)) return;\r\n"
    "  function receive(event) {\r\n"
    "    var data = event.data;\r\n"
    "    if (event.source !== window.parent || !data || data.type !== \"tavrin:preview-content\" ||\r\n"
    "        data.token !== token || typeof data.html !== \"string\") return;\r\n"
    "    window.removeEventListener(\"message\", receive);\r\n"
    "    // The iframe sandbox and response CSP remain in force after document.write.\r\n"
    "    document.open();\r\n"
    "    document.write(data.html);\r\n"
    "    document.close();\r\n"
    "  }\r\n"
    "  window.addEventListener(\"message\", receive);\r\n"
    "  window.parent.postMessage({ type: \"tavrin:preview-ready\", token: token }, \"*\");\r\n"
    "})();\r\n"
    "</script>\r\n"
    "</body>\r\n"
    "</html>\r\n";

constexpr std::string_view kUnavailablePage =
    "<!doctype html><title>Preview unavailable</title><p>This page is not part of the current preview. Use "
    "Refresh to return.</p>";

constexpr std::string_view kPreviewCsp =
    "default-src 'none'; script-src 'unsafe-inline' blob:; style-src 'unsafe-inline'; img-src data: blob:; "
    "font-src data:; media-src data: blob:; connect-src data: blob:; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; sandbox allow-scripts";

void stderr_line(const std::string& line) {
  print_stderr_line(line);
}

bool visible_host_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool contains_locked(const PreviewIndex& index, std::string_view id) {
  return std::any_of(index.entries.begin(), index.entries.end(), [&](const PreviewEntry& e) { return e.id == id; });
}

HttpResponse preview_response(int status, std::string_view page) {
  HttpResponse response;
  response.status = status;
  response.headers.add("Content-Type", "text/html; charset=utf-8");
  response.headers.add("Content-Security-Policy", std::string(kPreviewCsp));
  response.headers.add("Cache-Control", "no-store");
  response.headers.add("X-Content-Type-Options", "nosniff");
  response.headers.add("Referrer-Policy", "no-referrer");
  // Content-Length follows from the body; a HEAD answer keeps it and drops the body.
  response.body = std::string(page);
  return response;
}

// The refusals that need only the request's head: a Host other than our own address, then any method
// but GET and HEAD.
std::optional<HttpResponse> refuse_preview_request(const std::string& expected_host, const HttpRequest& request) {
  auto host = request.headers.get("Host");
  if (!host || !visible_host_text(*host) || *host != expected_host) return preview_response(403, {});
  if (request.method != "GET" && request.method != "HEAD") return preview_response(405, {});
  return std::nullopt;
}

HttpResponse serve_artifact_preview(PreviewIndex& index, const std::string& expected_host, const HttpRequest& request) {
  if (auto refused = refuse_preview_request(expected_host, request)) return std::move(*refused);
  std::string_view candidate = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  candidate.remove_prefix(std::min(candidate.find_first_not_of('/'), candidate.size()));
  bool found = false;
  {
    std::lock_guard lock(index.mutex);
    found = contains_locked(index, candidate);
  }
  return found ? preview_response(200, kBootstrapPage) : preview_response(404, kUnavailablePage);
}

// A listening TCP socket on 127.0.0.1 at a port the system chooses, non-blocking, with that port.
Result<std::pair<platform::UniqueFd, std::uint16_t>> bind_loopback_listener() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_error("create socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errno_error("bind 127.0.0.1:0", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(errno_error("listen", errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(errno_error("switch to non-blocking mode", errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(errno_error("read the local address", errno));
  }
  return std::pair{std::move(fd), ntohs(address.sin_port)};
}

}  // namespace

std::string_view preview_bootstrap_page() { return kBootstrapPage; }
std::string_view preview_unavailable_page() { return kUnavailablePage; }

PreviewDocuments start_artifact_preview_server(const Executor& executor, PreviewServerLimits limits) {
  PreviewDocuments documents;
  auto failed = [&documents](std::string error) {
    std::string text = std::string(kPreviewStartFailed) + error;
    stderr_line("[artifact-preview] " + text);
    documents.server = fail(std::move(text));
    return std::move(documents);
  };
  // Bound here, so the expected Host is known before the first request can arrive.
  auto listener = bind_loopback_listener();
  if (!listener) return failed(listener.error().what());
  const std::string host = "127.0.0.1:" + std::to_string(listener->second);

  HttpServerOptions options;
  options.listen_fd = listener->first.release();
  options.body_limit = 64 * 1024;
  options.max_connections = limits.max_connections;
  options.head_timeout = limits.request_head;
  options.silent_grace = limits.silent_grace;
  options.peer_uid = platform::peer_uid;
  // Refused from the head, so a foreign or unwanted request is answered before any body is read.
  options.gate = [host, index = documents.index](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (auto refused = refuse_preview_request(host, head)) return refused;
    // The router reaches only paths that begin with "/"; a target such as "*" is answered here, with the
    // same page and headers as every other path.
    if (!head.path.starts_with('/')) return serve_artifact_preview(*index, host, head);
    return std::nullopt;
  };
  auto server = std::make_shared<HttpServer>(executor, std::move(options));
  // One handler for every path and every method.
  server->route("*", "/*", [index = documents.index, host](const HttpRequest& request) -> Task<HttpResponse> {
    co_return serve_artifact_preview(*index, host, request);
  });
  if (Status started = server->start(); !started) {
    stderr_line("[artifact-preview] server stopped: " + started.error().what());
  }
  documents.server = "http://" + host;
  documents.serving = std::move(server);
  return documents;
}


Result<std::string> register_preview_document(PreviewIndex& index, std::string html) {
  const std::uint64_t size = html.size();
  html = std::string();
  if (size > kMaxPreviewBytes) return fail(std::string(kPreviewTooLarge));
  while (index.entries.size() > kMaxPreviewEntries - 1 ||
         (!index.entries.empty() && index.total + size > kMaxPreviewTotalBytes)) {
    index.total -= index.entries.front().size;
    index.entries.pop_front();
  }
  std::string id = new_uuid_v4();
  index.entries.push_back({id, size});
  index.total += size;
  return id;
}

bool contains_preview_document(PreviewIndex& index, std::string_view id) {
  std::lock_guard lock(index.mutex);
  return contains_locked(index, id);
}

void release_preview_document(const PreviewDocuments& documents, std::string_view id) {
  PreviewIndex& index = *documents.index;
  std::lock_guard lock(index.mutex);
  auto it = std::find_if(index.entries.begin(), index.entries.end(), [&](const PreviewEntry& e) { return e.id == id; });
  if (it == index.entries.end()) return;
  index.total -= it->size;
  index.entries.erase(it);
}

Result<CreatedPreview> create_artifact_preview(const PreviewDocuments& documents, std::string html) {
  if (!documents.server) return fail(documents.server.error());
  Result<std::string> id;
  {
    std::lock_guard lock(documents.index->mutex);
    id = register_preview_document(*documents.index, std::move(html));
  }
  if (!id) return fail(std::move(id).error());
  std::string url = *documents.server + "/" + *id + "#" + new_uuid_v4();
  return CreatedPreview{std::move(*id), std::move(url)};
}

bool has_artifact_preview(const PreviewDocuments& documents, std::string_view id) {
  return contains_preview_document(*documents.index, id);
}

}  // namespace tavrin::chat
