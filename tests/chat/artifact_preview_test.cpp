// The artifact preview server over real loopback connections, and its preview index.
#include "chat/artifact_preview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "database/app/app_records_fixture.hpp"
#include "database/app/artifacts.hpp"
#include "platform/account_context.hpp"
#include "support/loopback_port.hpp"
#include "support/other_account.hpp"

namespace tavrin::chat {
namespace {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "(none)";
  }
};

// Sends `request` as it is and reads the answer until the server closes.
RawResponse send_raw(std::uint16_t port, const std::string& request) {
  RawResponse out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return out;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  out.body = raw.substr(head_end + 4);
  std::size_t line_start = raw.find("\r\n") + 2;
  out.status = std::stoi(raw.substr(9, 3));
  while (line_start < head_end) {
    const std::size_t line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    line_start = line_end + 2;
  }
  return out;
}

RawResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::optional<std::string>& host) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (host) text += "Host: " + *host + "\r\n";
  text += "Connection: close\r\n\r\n";
  return send_raw(port, text);
}

std::uint16_t port_of(const std::string& base_url) {
  return static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
}

class PreviewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start(2);
    documents_.emplace(start_artifact_preview_server(runtime_.executor()));
    ASSERT_TRUE(documents_->server) << documents_->server.error().what();
    const std::string& base = *documents_->server;
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    port_ = port_of(base);
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    documents_.reset();
    runtime_.stop();
  }

  RawResponse request(const std::string& method, const std::string& target, std::optional<std::string> host) {
    return http_request(port_, method, target, host);
  }
  std::string registered() {
    auto created = create_artifact_preview(*documents_, "<p>hi</p>");
    EXPECT_TRUE(created) << created.error().what();
    return created ? created->id : "";
  }

  Runtime runtime_;
  std::optional<PreviewDocuments> documents_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(PreviewServerTest, AnswersARegisteredIdWithTheBootstrapPageOnly) {
  const std::string id = registered();
  RawResponse ok = request("GET", "/" + id, host_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, preview_bootstrap_page());
  // The six headers, in order, whatever the server adds of its own.
  std::vector<std::string> names;
  for (const auto& [name, value] : ok.headers) {
    if (name != "Connection" && name != "Date" && name != "Server") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Security-Policy", "Cache-Control",
                                             "X-Content-Type-Options", "Referrer-Policy", "Content-Length"}));
  EXPECT_EQ(ok.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'unsafe-inline' blob:; style-src 'unsafe-inline'; img-src data: blob:; "
            "font-src data:; media-src data: blob:; connect-src data: blob:; frame-src 'none'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; sandbox allow-scripts");
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  EXPECT_EQ(ok.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(ok.header("Content-Length"), std::to_string(preview_bootstrap_page().size()));
  EXPECT_EQ(ok.body.find("<p>hi</p>"), std::string::npos);

  RawResponse head = request("HEAD", "/" + id, host_);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(preview_bootstrap_page().size()));
  EXPECT_EQ(head.body, "");

  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> host;
    int status;
    std::string body;
  };
  const std::string unavailable(preview_unavailable_page());
  const Case cases[] = {
      {"GET", "//" + id + "?x=1", host_, 200, std::string(preview_bootstrap_page())},
      {"GET", "/", host_, 404, unavailable},
      {"GET", "http://" + host_ + "/" + id + "?x=1", host_, 200, std::string(preview_bootstrap_page())},
      {"GET", "HTTP://" + host_, host_, 404, unavailable},
      {"GET", "/" + new_uuid_v4(), host_, 404, unavailable},
      {"GET", "/%2F" + id, host_, 404, unavailable},
      {"GET", "/" + id, "localhost:" + std::to_string(port_), 403, ""},
      {"GET", "/" + id, std::nullopt, 403, ""},
      {"GET", "/" + id, host_ + "\x80", 403, ""},
      {"POST", "/" + id, host_, 405, ""},
      {"DELETE", "/", host_, 405, ""},
      {"POST", "/" + id, "example.com", 403, ""},
  };
  for (const Case& c : cases) {
    RawResponse got = request(c.method, c.target, c.host);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size())) << c.method << " " << c.target;
    EXPECT_EQ(got.header("Cache-Control"), "no-store") << c.method << " " << c.target;
  }
  EXPECT_EQ(unavailable.size(), 124u);

  // Refusals come from the head alone: a body the server never reads changes nothing.
  const std::string big_body_head = " HTTP/1.1\r\nContent-Length: 1000000\r\nConnection: close\r\n";
  EXPECT_EQ(send_raw(port_, "POST /" + id + big_body_head + "Host: " + host_ + "\r\n\r\n").status, 405);
  EXPECT_EQ(send_raw(port_, "GET /" + id + big_body_head + "Host: localhost\r\n\r\n").status, 403);

  // A target the router cannot reach ("*", no leading "/") still gets the preview's page and headers.
  for (const std::string& method : {std::string("GET"), std::string("HEAD")}) {
    RawResponse star = request(method, "*", host_);
    EXPECT_EQ(star.status, 404) << method;
    EXPECT_EQ(star.body, method == "GET" ? unavailable : "") << method;
    EXPECT_EQ(star.header("Content-Length"), std::to_string(unavailable.size())) << method;
    EXPECT_EQ(star.header("Content-Security-Policy"), ok.header("Content-Security-Policy")) << method;
    EXPECT_EQ(star.header("X-Content-Type-Options"), "nosniff") << method;
  }
  EXPECT_EQ(request("GET", id, host_).status, 200);

  // HTTP/1.0 without Host is refused too.
  EXPECT_EQ(send_raw(port_, "GET /" + id + " HTTP/1.0\r\n\r\n").status, 403);
}

TEST_F(PreviewServerTest, CreatesPreviewsWithTheirOwnIdsAndTokens) {
  auto first = create_artifact_preview(*documents_, "<b>same</b>");
  auto second = create_artifact_preview(*documents_, "<b>same</b>");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  const std::regex url_form(R"(http://127\.0\.0\.1:\d+/([0-9a-f-]{36})#([0-9a-f-]{36}))");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(first->url, parts, url_form)) << first->url;
  EXPECT_TRUE(first->url.starts_with(*documents_->server + "/"));
  EXPECT_EQ(parts[1], first->id);
  EXPECT_NE(parts[2], first->id);
  EXPECT_TRUE(is_uuid_v4(parts[2].str()));
  std::smatch other;
  ASSERT_TRUE(std::regex_match(second->url, other, url_form));
  EXPECT_NE(parts[2], other[2]);
  EXPECT_EQ(request("GET", "/" + second->id, host_).status, 200);

  EXPECT_TRUE(create_artifact_preview(*documents_, ""));

  // Released: gone from the index and from the server; releasing again changes nothing.
  EXPECT_TRUE(has_artifact_preview(*documents_, first->id));
  release_preview_document(*documents_, first->id);
  EXPECT_FALSE(has_artifact_preview(*documents_, first->id));
  EXPECT_EQ(request("GET", "/" + first->id, host_).status, 404);
  release_preview_document(*documents_, first->id);
  release_preview_document(*documents_, "unknown");
  EXPECT_TRUE(has_artifact_preview(*documents_, second->id));

  // Thirty-two more push the second one out.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(create_artifact_preview(*documents_, "x"));
  EXPECT_FALSE(has_artifact_preview(*documents_, second->id));
  EXPECT_EQ(request("GET", "/" + second->id, host_).status, 404);
}

TEST(PreviewIndex, BoundsCountSizeAndTotal) {
  PreviewIndex index;
  auto at_limit = register_preview_document(index, std::string(kMaxPreviewBytes, 'a'));
  ASSERT_TRUE(at_limit);
  auto over = register_preview_document(index, std::string(kMaxPreviewBytes + 1, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "HTML preview is too large (maximum 20 MB)");
  EXPECT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.total, kMaxPreviewBytes);

  // Four of 20 MiB: the fourth would pass 64 MiB, so the first goes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(register_preview_document(index, std::string(kMaxPreviewBytes, 'b')));
  EXPECT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.total, 3 * kMaxPreviewBytes);
  EXPECT_NE(index.entries.front().id, *at_limit);

  PreviewIndex small;
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(register_preview_document(small, "<p></p>").value());
  EXPECT_EQ(small.entries.size(), 32u);
  EXPECT_FALSE(contains_preview_document(small, ids.front()));
  EXPECT_TRUE(contains_preview_document(small, ids[1]));
  EXPECT_EQ(small.total, 32u * 7u);
}

// A stored artifact version, read back and previewed: the server answers its URL with the bootstrap page,
// never with the artifact's HTML, until the preview is released.
class PreviewedVersionTest : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override {
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("preview-test"));
    }
    open();
    runtime_.start(2);
    documents_.emplace(start_artifact_preview_server(runtime_.executor()));
    ASSERT_TRUE(documents_->server) << documents_->server.error().what();
  }
  void TearDown() override {
    documents_.reset();
    runtime_.stop();
  }

  Runtime runtime_;
  std::optional<PreviewDocuments> documents_;
};

TEST_F(PreviewedVersionTest, ServesAStoredVersionsPreviewUntilReleased) {
  const std::string html = "<!doctype html><h1>Quarterly plan</h1><script>document.title='x'</script>";
  auto sha = database::app::write_artifact_version("t-preview", "plan/index.html", byte_view(html));
  ASSERT_TRUE(sha) << sha.error().what();
  database::app::ArtifactVersion version{.id = 0,
                                         .thread_id = "t-preview",
                                         .artifact_id = "plan",
                                         .source = "user",
                                         .kind = "html",
                                         .title = "Plan",
                                         .language = std::nullopt,
                                         .rel_path = "plan/index.html",
                                         .commit_sha = *sha,
                                         .created_at = 1,
                                         .source_message_id = std::nullopt};
  auto stored = run_current_thread(database::app::insert_artifact_version(db(), version, false));
  ASSERT_TRUE(stored) << stored.error().what();
  auto bytes = database::app::read_artifact_version("t-preview", stored->commit_sha);
  ASSERT_TRUE(bytes) << bytes.error().what();
  const std::string read_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  ASSERT_EQ(read_back, html);

  auto created = create_artifact_preview(*documents_, read_back);
  ASSERT_TRUE(created) << created.error().what();
  const std::string& base = *documents_->server;
  const std::string host = base.substr(std::string_view("http://").size());
  const std::string path = created->url.substr(base.size(), created->url.find('#') - base.size());
  EXPECT_EQ(path, "/" + created->id);

  RawResponse served = http_request(port_of(base), "GET", path, host);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, preview_bootstrap_page());
  EXPECT_EQ(served.body.find("Quarterly plan"), std::string::npos);
  EXPECT_EQ(documents_->index->total, html.size());

  release_preview_document(*documents_, created->id);
  EXPECT_FALSE(has_artifact_preview(*documents_, created->id));
  RawResponse released = http_request(port_of(base), "GET", path, host);
  EXPECT_EQ(released.status, 404);
  EXPECT_EQ(released.body, preview_unavailable_page());
}

int connect_idle(std::uint16_t port) {
  const int fd = test::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Waits until the server closes `fd`; the bound only stops a broken server from hanging the test.
bool closed_by_server(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 120'000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

class PreviewServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(2); }
  void TearDown() override {
    documents_.reset();
    runtime_.stop();
  }
  std::uint16_t start(PreviewServerLimits limits) {
    documents_.emplace(start_artifact_preview_server(runtime_.executor(), limits));
    EXPECT_TRUE(documents_->server);
    return documents_->server ? port_of(*documents_->server) : 0;
  }

  Runtime runtime_;
  std::optional<PreviewDocuments> documents_;
};

TEST_F(PreviewServerLimitsTest, AConnectionWithoutARequestIsClosedAtTheHeadDeadline) {
  const std::uint16_t port = start({.max_connections = 64, .request_head = 50ms});
  int idle = connect_idle(port);
  EXPECT_TRUE(closed_by_server(idle));
  ::close(idle);
}

TEST_F(PreviewServerLimitsTest, IdleConnectionsFillingEveryPlaceMakeRoomForARequest) {
  // No grace: the holders count as silent at once, whatever the machine's speed.
  const std::uint16_t port = start({.max_connections = 4, .request_head = 1h, .silent_grace = 0ms});
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_idle(port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http_request(port, "GET", "/unknown", host).status, 404);
  // The oldest of them gave its place.
  EXPECT_TRUE(closed_by_server(idle.front()));
  for (int fd : idle) ::close(fd);
}

TEST_F(PreviewServerLimitsTest, AnotherAccountIsTurnedAwayAtOnce) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  const std::uint16_t port = start({});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/unknown";
  EXPECT_EQ(test::status_seen_by_own_account(url), "404");
  EXPECT_EQ(test::status_seen_by_other_account(url), "000");
}

TEST(PreviewServerStart, WithoutAServerRefusesToCreateAndKnowsNoPreview) {
  PreviewDocuments documents;
  documents.server = fail(std::string(kPreviewStartFailed) + "bind 127.0.0.1:0: Permission denied");
  auto created = create_artifact_preview(documents, "<p></p>");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().what(), "Couldn't start HTML preview: bind 127.0.0.1:0: Permission denied");
  EXPECT_TRUE(documents.index->entries.empty());
  EXPECT_FALSE(has_artifact_preview(documents, "x"));
}

}  // namespace
}  // namespace tavrin::chat
