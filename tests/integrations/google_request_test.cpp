#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "fakes/fake_http_server.hpp"
#include "integrations/google/request.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

TEST(GoogleAnswer, ClassifiesStatusBodyAndOutputFile) {
  test::TempDir dir;
  const std::string pdf = "%PDF-1.7\xff\xfe binary";
  const std::string out = (dir.path() / "out.pdf").string();
  const std::string missing = (dir.path() / "no" / "out.pdf").string();
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> output;
    std::string result;  // the JSON result's dump, or the error text
    bool ok = true;
  } cases[] = {
      {204, "ignored", std::nullopt, "null"},
      {200, "", std::nullopt, "Empty response from Google API", false},
      {404, R"({"error":{"code":404,"message":"Requested entity was not found."}})", std::nullopt,
       "Google API error 404: Requested entity was not found.", false},
      {500, "<html>oops</html>", std::nullopt, "Google API error 500: Request failed", false},
      {500, "", std::nullopt, "Google API error 500: Request failed", false},
      {400, R"({"error":"bad"})", std::nullopt, "Google API error 400: Request failed", false},
      {200, R"({"error":{"code":403,"message":"Forbidden"}})", std::nullopt, "Google API error 403: Forbidden", false},
      {200, R"({"error":null})", std::nullopt, "Google API error 0: Unknown error", false},
      {200, R"({"error":{"code":1.5}})", std::nullopt, "Google API error 0: Unknown error", false},
      {200, R"({"error":{"code":18446744073709551615}})", std::nullopt, "Google API error 0: Unknown error", false},
      {200, R"({"error":{"code":-7,"message":"m"}})", std::nullopt, "Google API error -7: m", false},
      {200, " 42 ", std::nullopt, "42"},
      {200, R"({"id":"1"})", out, R"({"id":"1"})"},
      {200, "plain words", std::nullopt, R"("plain words")"},
      {200, pdf, std::nullopt, "Binary response returned without output_path", false},
      {200, pdf, out, R"({"bytes":)" + std::to_string(pdf.size()) + R"(,"writtenTo":")" + out + R"("})"},
  };
  for (const auto& c : cases) {
    auto result = classify_google_response(c.status, c.body, c.output);
    if (c.ok) {
      ASSERT_TRUE(result) << c.body << ": " << result.error().what();
      EXPECT_EQ(result->dump(), c.result) << c.body;
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().what(), c.result) << c.body;
    }
  }
  EXPECT_EQ(read_file(out).value(), pdf);
  auto unwritable = classify_google_response(200, pdf, missing);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(std::string(unwritable.error().what()).starts_with("Failed to write binary response: "));
  // A write that fails only when the file is flushed is still a failure, not "writtenTo".
  if (std::filesystem::exists("/dev/full")) {
    auto full = classify_google_response(200, pdf, "/dev/full");
    ASSERT_FALSE(full) << full->dump();
    EXPECT_EQ(full.error().what(), std::string("Failed to write binary response: No space left on device"));
  }
  // A pipe in the output file's place would hold the call until something reads it: it is refused, and
  // a folder likewise, without touching either.
  const std::string pipe_path = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
  const int reader = ::open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& place : {pipe_path, dir.path().string()}) {
    auto refused = classify_google_response(200, pdf, place);
    ASSERT_FALSE(refused) << place << ": " << refused->dump();
    EXPECT_EQ(refused.error().what(), "Failed to write binary response: " + place + " is not a regular file");
  }
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written into the pipe
  ::close(reader);
  // An existing longer file is cut to the answer.
  ASSERT_TRUE(atomic_write_file(out, std::string(4096, 'x'), {}));
  ASSERT_TRUE(classify_google_response(200, pdf, out));
  EXPECT_EQ(read_file(out).value(), pdf);
}

struct RequestFixture {
  test::FakeHttpServer google{{.tls = true}};
  HttpClientConfig config;
  test::TempDir dir;
  RestMethod method;
  RequestFixture() { config.extra_ca_pem = google.certificate_pem(); }
  Result<json> send(GoogleRequest request) {
    request.access_token = "ya29.t";
    request.method = &method;
    return run_current_thread(send_google_request(config, std::move(request)));
  }
};

TEST(GoogleRequest, PlainRequestsCarryTheTokenTheQueryAndTheBody) {
  RequestFixture f;
  f.method.http_method = "PATCH";
  f.google.on("PATCH", "/gmail/v1/users/me/labels/L1", {.body = R"({"id":"L1"})"});
  auto result = f.send({.url = f.google.url("/gmail/v1/users/me/labels/L1"),
                        .query = {{"fields", "id,name"}, {"q", "a b"}, {"q", "c"}},
                        .body = json{{"name", "Work"}},
                        .upload_path = "/nonexistent"});  // no media upload for this method: not read
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->dump(), R"({"id":"L1"})");
  const auto sent = f.google.requests().at(0);
  EXPECT_EQ(sent.target, "/gmail/v1/users/me/labels/L1?fields=id%2Cname&q=a+b&q=c");
  EXPECT_EQ(sent.header("Authorization"), "Bearer ya29.t");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"name":"Work"})");

  // An event id ".." reaches the event path, not the calendar it would resolve to.
  f.method.http_method = "DELETE";
  f.google.on("DELETE", "/calendar/v3/calendars/c/events/%2E%2E", {.status = 404, .body = R"({"error":{}})"});
  const std::string event_path = expand_path_template("calendars/{calendarId}/events/{eventId}",
                                                      json{{"calendarId", "c"}, {"eventId", ".."}})
                                     .value();
  EXPECT_FALSE(f.send({.url = f.google.url("/calendar/v3/" + event_path)}));
  EXPECT_EQ(f.google.requests().at(1).target, "/calendar/v3/calendars/c/events/%2E%2E");
  f.method.http_method = "PATCH";

  EXPECT_EQ(append_query_pairs("https://x/a?alt=json", {{"k", "v"}}), "https://x/a?alt=json&k=v");
  f.method.http_method = "";
  EXPECT_EQ(f.send({.url = f.google.url("/x")}).error().what(), "Invalid Google API method");
  EXPECT_EQ(f.google.requests().size(), 2u);
}

TEST(GoogleRequest, UploadsAreAFormOfMetadataAndFileOrTheBareFileAndOnlyFromRegularFiles) {
  RequestFixture f;
  f.method.http_method = "PUT";
  f.method.supports_media_upload = true;
  f.google.on("POST", "/upload/drive/v3/files", {.body = R"({"id":"F1"})"});
  const std::string file = (f.dir.path() / "-C").string();  // a name that reads like an option
  std::ofstream(file, std::ios::binary) << "%PDF-1.4 body";

  auto form = f.send({.url = f.google.url("/upload/drive/v3/files"),
                      .query = {{"uploadType", "multipart"}},
                      .body = json{{"name", "report.pdf"}, {"mimeType", "application/pdf"}},
                      .upload_path = file,
                      .upload_content_type = "application/pdf"});
  ASSERT_TRUE(form) << form.error().what();
  auto sent = f.google.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  const std::string type = sent.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(sent.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n" +
                           "Content-Type: application/json;charset=UTF-8\r\n\r\n" +
                           R"({"mimeType":"application/pdf","name":"report.pdf"})" + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"-C\"\r\n" +
                           "Content-Type: application/pdf\r\n\r\n%PDF-1.4 body\r\n--" + boundary + "--\r\n");

  ASSERT_TRUE(f.send({.url = f.google.url("/upload/drive/v3/files"), .query = {{"uploadType", "media"}}, .upload_path = file}));
  sent = f.google.requests().at(1);
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.body, "%PDF-1.4 body");

  const std::string fifo = (f.dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::optional<std::string> type;
    std::string error;
  } refusals[] = {
      {fifo, std::nullopt, "Could not read the upload file"},
      {f.dir.path().string(), std::nullopt, "Could not read the upload file"},
      {(f.dir.path() / "missing").string(), std::nullopt, "Could not read the upload file"},
      {file, "", "Invalid upload content type"},
      {file, "pdf", "Invalid upload content type"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(f.send({.url = f.google.url("/upload/drive/v3/files"), .upload_path = c.path, .upload_content_type = c.type})
                  .error()
                  .what(),
              c.error)
        << c.path;
  EXPECT_EQ(f.google.requests().size(), 2u);
}

}  // namespace
}  // namespace tavrin::integrations::google

namespace tavrin::integrations::google {
namespace {

TEST(GoogleApiUrl, OnlyHttpsOnGooglesDomainAtPort443) {
  const struct {
    const char* url;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://gmail.googleapis.com/gmail/v1/users/me/messages", ""},
      {"https://googleapis.com/x", ""},
      {"HTTPS://www.googleapis.com/x", ""},
      {"https://www.googleapis.com:443/x", ""},
      {"http://gmail.googleapis.com/x", "Remote service URLs must use https without credentials or fragments"},
      {"https://u:p@gmail.googleapis.com/x", "Remote service URLs must use https without credentials or fragments"},
      {"https://gmail.googleapis.com/x#f", "Remote service URLs must use https without credentials or fragments"},
      {"https://gmail.googleapis.com/x\ty", "Remote service URLs must use https without credentials or fragments"},
      {"https://gmail.googleapis.com/x\xc2\x85", "Remote service URLs must use https without credentials or fragments"},
      {"https://", "Remote service URLs must use https without credentials or fragments"},
      // A URL parser skips the extra slash: the host is "x".
      {"https:///x", "Google API URL must use googleapis.com on port 443"},
      {"https://gmail.googleapis.com/x?", "HTTPS endpoint must not contain a query"},
      {"https://evilgoogleapis.com/x", "Google API URL must use googleapis.com on port 443"},
      {"https://googleapis.com.evil.example/x", "Google API URL must use googleapis.com on port 443"},
      {"https://gmail.googleapis.com:8443/x", "Google API URL must use googleapis.com on port 443"},
      {"https://127.0.0.1/x", "Google API URL must use googleapis.com on port 443"},
      // The port as a URL parser reads it: empty is the default and leading zeros count for nothing; a
      // number beyond 65535 (however long) or anything but digits does not parse at all.
      {"https://googleapis.com:/x", ""},
      {"https://googleapis.com:0443/x", ""},
      {"https://[::1]:443/x", "Google API URL must use googleapis.com on port 443"},
      {"https://googleapis.com:0/x", "Google API URL must use googleapis.com on port 443"},
      {"https://googleapis.com:65536/x", "Remote service URLs must use https without credentials or fragments"},
      {"https://googleapis.com:99999999999999999999999/x",
       "Remote service URLs must use https without credentials or fragments"},
      {"https://googleapis.com:44a/x", "Remote service URLs must use https without credentials or fragments"},
      {"https://gmail googleapis.com/x", "Remote service URLs must use https without credentials or fragments"},
      // Read as a URL: a host no parser reads makes none, whatever it ends with.
      {"https://gmail^.googleapis.com/x", "Remote service URLs must use https without credentials or fragments"},
      {"https://gm<ail>.googleapis.com/x", "Remote service URLs must use https without credentials or fragments"},
      {"https://evil.example%2F.googleapis.com/x", "Remote service URLs must use https without credentials or fragments"},
  };
  for (const auto& c : cases) {
    auto checked = check_google_api_url(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().what();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().what(), std::string(c.error)) << c.url;
    }
  }
}

TEST(GoogleRequestBuild, ExpandsThePathAndListsTheQuery) {
  auto document = parse_rest_description(R"({"name":"drive","version":"v3","rootUrl":"https://www.googleapis.com/",
    "servicePath":"drive/v3/","parameters":{"fields":{"type":"string","location":"query"}},
    "resources":{"files":{"methods":{
      "get":{"id":"drive.files.get","path":"files/{fileId}","httpMethod":"GET","parameters":{
        "fileId":{"type":"string","location":"path","required":true},
        "acknowledgeAbuse":{"type":"boolean","location":"query"}}},
      "raw":{"id":"drive.files.raw","path":"{+name}","httpMethod":"GET","parameters":{
        "name":{"type":"string","location":"path","required":true},
        "q":{"type":"string","location":"query","required":true}}},
      "flat":{"id":"drive.files.flat","path":"v/{fileId}/x","flatPath":"files/{fileId}","httpMethod":"GET","parameters":{
        "fileId":{"type":"string","location":"path"},"labelIds":{"type":"string","location":"query","repeated":true},
        "q":{"type":"string","location":"query"}}},
      "broken":{"path":"files/{fileId","httpMethod":"GET"},
      "create":{"id":"drive.files.create","path":"files","httpMethod":"POST","supportsMediaUpload":true,
        "mediaUpload":{"protocols":{"simple":{"path":"/upload/drive/v3/files","multipart":true}}}}}}}})");
  ASSERT_TRUE(document) << document.error().what();
  const auto& files = document->resources.at("files").methods;

  auto get = build_google_request_url(*document, files.at("get"),
                                  json{{"fileId", "a/b c"}, {"fields", "id"}, {"acknowledgeAbuse", true}}, false, false);
  ASSERT_TRUE(get) << get.error().what();
  EXPECT_EQ(get->url, "https://www.googleapis.com/drive/v3/files/a%2Fb+c");
  EXPECT_EQ(get->query, (QueryPairs{{"acknowledgeAbuse", "true"}, {"fields", "id"}}));

  auto raw = build_google_request_url(*document, files.at("raw"), json{{"name", "a/b"}, {"q", 5}}, false, false);
  ASSERT_TRUE(raw) << raw.error().what();
  EXPECT_EQ(raw->url, "https://www.googleapis.com/drive/v3/a/b");
  EXPECT_EQ(raw->query, (QueryPairs{{"q", "5"}}));

  // An id that is a dot segment would be resolved away on the way out, and the call would reach the
  // parent resource: it goes with its dots encoded.
  const struct {
    const char* method;
    const char* value;
    const char* url;
  } dot_segments[] = {
      {"get", "..", "https://www.googleapis.com/drive/v3/files/%2E%2E"},
      {"get", ".", "https://www.googleapis.com/drive/v3/files/%2E"},
      {"get", "...", "https://www.googleapis.com/drive/v3/files/..."},
      {"get", "a..", "https://www.googleapis.com/drive/v3/files/a.."},
      {"get", "../x", "https://www.googleapis.com/drive/v3/files/..%2Fx"},
      {"raw", "a/../b", "https://www.googleapis.com/drive/v3/a/%2E%2E/b"},
      {"raw", "./..", "https://www.googleapis.com/drive/v3/%2E/%2E%2E"},
      {"raw", "a/.b/", "https://www.googleapis.com/drive/v3/a/.b/"},
  };
  for (const auto& c : dot_segments) {
    const json params =
        std::string_view(c.method) == "get" ? json{{"fileId", c.value}} : json{{"name", c.value}, {"q", "x"}};
    auto built = build_google_request_url(*document, files.at(c.method), params, false, false);
    ASSERT_TRUE(built) << c.value << ": " << built.error().what();
    EXPECT_EQ(built->url, c.url) << c.value;
  }
  EXPECT_EQ(expand_path_template("v/{id}.json", json{{"id", "."}}).value(), "v/..json") << "not a whole segment";

  // flatPath when params fill it, else path; arrays give a pair per element, null the empty text.
  auto flat = build_google_request_url(*document, files.at("flat"),
                                   json{{"fileId", "f"}, {"labelIds", {"A", "B"}}, {"q", nullptr}}, false, false);
  ASSERT_TRUE(flat) << flat.error().what();
  EXPECT_EQ(flat->url, "https://www.googleapis.com/drive/v3/files/f");
  EXPECT_EQ(flat->query, (QueryPairs{{"labelIds", "A"}, {"labelIds", "B"}, {"q", ""}}));
  auto fallback =
      build_google_request_url(*document, files.at("flat"), json{{"labelIds", json::array()}}, false, false);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().what(), std::string("Required path parameter 'fileId' is missing"));

  auto upload = build_google_request_url(*document, files.at("create"), json::object(), true, true);
  ASSERT_TRUE(upload) << upload.error().what();
  EXPECT_EQ(upload->url, "https://www.googleapis.com/upload/drive/v3/files");
  EXPECT_EQ(upload->query, (QueryPairs{{"uploadType", "multipart"}}));
  EXPECT_EQ(build_google_request_url(*document, files.at("create"), json::object(), true, false)->query,
            (QueryPairs{{"uploadType", "media"}}));

  const struct {
    const char* method;
    json params;
    const char* error;
  } refusals[] = {
      {"get", json::object(), "Required parameter 'fileId' is missing. Provide it via params."},
      {"get", json{{"fileId", "f"}, {"key", "k"}}, "Unknown parameter 'key' for method drive.files.get"},
      {"broken", json::object(), "Invalid path template: files/{fileId"},
      {"raw", json{{"name", "n"}}, "Required parameter 'q' is missing. Provide it via params."},
      {"get", json{{"fileId", "f"}, {"pageSize", 5}}, "Unknown parameter 'pageSize' for method drive.files.get"},
      {"get", json{{"fileId", json::array({"f"})}}, "Only string, number, boolean, and null parameters are supported"},
  };
  for (const auto& c : refusals) {
    auto built = build_google_request_url(*document, files.at(c.method), c.params, false, false);
    ASSERT_FALSE(built) << c.params.dump();
    EXPECT_EQ(built.error().what(), std::string(c.error));
  }
  EXPECT_EQ(build_google_request_url(*document, files.at("get"), json{{"fileId", "f"}}, true, false).error().what(),
            "Method supports media upload but no upload path found in Discovery document");
}

}  // namespace
}  // namespace tavrin::integrations::google
