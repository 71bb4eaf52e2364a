// The HTTP server's routes and the request and response values its handlers see.
#include "core/http_server_detail.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tavrin {
namespace http_server_impl {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (!pattern.starts_with('/')) throw std::invalid_argument(fmt::format("route pattern without leading '/': {}", pattern));
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.starts_with(':') && part.size() > 1) {
      out.push_back({SegmentKind::param, std::string(part.substr(1))});
    } else if (part.starts_with('*')) {
      if (slash != std::string_view::npos) {
        throw std::invalid_argument(fmt::format("route wildcard before the last segment: {}", pattern));
      }
      out.push_back({SegmentKind::wildcard, part.size() == 1 ? std::string("*") : std::string(part.substr(1))});
    } else {
      out.push_back({SegmentKind::literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

std::string decode_path_component(std::string_view raw) {
  auto decoded = url_decode(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

namespace {

// A route's specificity: one rank per segment (literal 2, parameter 1, wildcard 0), compared
// lexicographically. Held in place for the few segments a route has, so that weighing the routes for a
// request allocates nothing.
using RouteScore = boost::container::small_vector<std::uint8_t, 16>;

// Matches a raw request path against a route; on success fills `params` and `score`. The caller hands both
// over empty and reuses them for the next route.
bool match_route(const Route& route, std::string_view path, RouteScore& score,
                 std::map<std::string, std::string, std::less<>>& params) {
  if (!path.starts_with('/')) return false;
  std::size_t pos = 1;
  for (const Segment& segment : route.segments) {
    if (pos > path.size()) return false;
    if (segment.kind == SegmentKind::wildcard) {
      params[segment.text] = decode_path_component(path.substr(pos));
      score.push_back(0);
      return true;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (segment.kind == SegmentKind::literal) {
      if (part != segment.text) return false;
      score.push_back(2);
    } else {
      if (part.empty()) return false;
      params[segment.text] = decode_path_component(part);
      score.push_back(1);
    }
    pos = end + 1;
  }
  return pos == path.size() + 1;
}

}  // namespace

std::string join_methods(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

net::awaitable<HttpResponse> dispatch(State& st, HttpRequest& request) {
  const Route* best = nullptr;
  RouteScore best_score;
  std::map<std::string, std::string, std::less<>> best_params;
  std::vector<std::string> other_methods;
  // One score and one set of parameters for every route tried, so that a route that fails on a later
  // segment costs no allocation of its own.
  RouteScore score;
  std::map<std::string, std::string, std::less<>> params;
  for (const Route& route : st.routes) {
    score.clear();
    params.clear();
    if (!match_route(route, request.path, score, params)) continue;
    // A route registered for the method "*" takes every method; one for the request's own method wins
    // over it at the same score.
    const bool any_method = route.method == "*";
    if (route.method != request.method && !any_method) {
      if (std::find(other_methods.begin(), other_methods.end(), route.method) == other_methods.end()) {
        other_methods.push_back(route.method);
      }
      continue;
    }
    if (!best || score > best_score || (score == best_score && best->method == "*" && !any_method)) {
      best = &route;
      best_score = score;
      best_params.swap(params);
    }
  }
  if (!best) {
    if (other_methods.empty()) co_return HttpResponse::empty(404);
    HttpResponse refused = HttpResponse::empty(405);
    refused.headers.set("Allow", join_methods(other_methods));
    co_return refused;
  }
  request.params = std::move(best_params);
  // A handler that throws has broken its own contract; the client still gets an answer, and the log why.
  std::string thrown;
  try {
    co_return co_await best->handler(request);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "an exception of unknown type";
  }
  // A client that reset its stream or went away cancels its handler: nothing went wrong on our side.
  if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
    log_debug("http", "{} {} ended: the client went away ({})", request.method, request.path, thrown);
  } else {
    log_error("http", "{} {} failed: {}", request.method, request.path, thrown);
  }
  co_return HttpResponse::empty(500);
}

std::string strip_line_breaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace http_server_impl

// HttpHeaders

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (http_server_impl::ascii_iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void HttpHeaders::add(std::string name, std::string value) {
  // Room for a usual head at once, rather than growing (and moving every field) at the 2nd, 3rd and 5th.
  if (fields_.empty()) fields_.reserve(8);
  Field& field = fields_.emplace_back();
  field.name = std::move(name);
  field.value = std::move(value);
}

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return http_server_impl::ascii_iequals(f.name, name); });
}

// HttpRequest

std::optional<std::string_view> HttpRequest::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = field.find('=');
    auto key = form_decode(field.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = form_decode(field.substr(eq + 1));
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

Result<nlohmann::json> HttpRequest::json_body() const {
  auto parsed = parse_json(body);
  if (!parsed) return fail(std::move(parsed).error().add_context("invalid JSON body").set_code("invalid_json"));
  return std::move(*parsed);
}

// HttpResponse

HttpResponse HttpResponse::empty(int status) {
  HttpResponse out;
  out.status = status;
  return out;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string_view content_type) {
  HttpResponse out;
  out.status = status;
  out.headers.set("Content-Type", std::string(content_type));
  out.body = std::move(body);
  return out;
}

HttpResponse HttpResponse::json(int status, const nlohmann::json& body) {
  return text(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& body) {
  return text(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
              "application/json");
}

HttpResponse HttpResponse::chunked(int status, std::string_view content_type, HttpStreamProducer producer) {
  HttpResponse out;
  out.status = status;
  out.headers.set("Content-Type", std::string(content_type));
  out.stream = std::move(producer);
  return out;
}

HttpResponse HttpResponse::event_stream(HttpStreamProducer producer) {
  HttpResponse out = chunked(200, "text/event-stream", std::move(producer));
  out.headers.set("Cache-Control", "no-cache");
  return out;
}

HttpResponse HttpResponse::accept_websocket(WebSocketHandler handler) {
  HttpResponse out;
  out.status = 101;
  out.websocket = std::move(handler);
  return out;
}

// HttpStreamWriter

net::awaitable<Status> HttpStreamWriter::write_event(std::string_view data, std::string_view event,
                                                     std::string_view id) {
  std::string out;
  // A line break in a name or id would start a field of its own.
  if (!event.empty()) out += fmt::format("event: {}\n", http_server_impl::strip_line_breaks(event));
  if (!id.empty()) out += fmt::format("id: {}\n", http_server_impl::strip_line_breaks(id));
  std::size_t pos = 0;
  for (;;) {
    const auto end = data.find_first_of("\r\n", pos);
    out += "data: ";
    out += data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    out += '\n';
    if (end == std::string_view::npos) break;
    pos = end + (data.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  out += '\n';
  co_return co_await write(out);
}

net::awaitable<Status> HttpStreamWriter::write_last(std::string_view data) { co_return co_await write(data); }

net::awaitable<Status> HttpStreamWriter::write_comment(std::string_view text) {
  co_return co_await write(fmt::format(": {}\n\n", http_server_impl::strip_line_breaks(text)));
}

}  // namespace tavrin
