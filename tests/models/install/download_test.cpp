#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "install_fixture.hpp"
#include "models/install/download.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::models::install {
namespace {

namespace fs = std::filesystem;
using testing::InstallFixture;
using testing::partial_files;

class DownloadTest : public InstallFixture {
 protected:
  FileDownloadRequest request(const std::string& path, FileIntegrity integrity) {
    FileDownloadRequest r;
    r.url = host().url(path);
    r.destination = root() / "models" / "file.gguf";
    r.stage_label = "Downloading embedding model";
    r.integrity = std::move(integrity);
    r.progress = {"chat_model", "gemma-4-e4b", "Gemma 4 E4B", cancel};
    r.percent_base = 10;
    r.percent_span = 70;
    return r;
  }
  Status download(const FileDownloadRequest& r) { return run(download_to_file(app(), r)); }
  void place(const std::string& contents) {
    fs::create_directories(root() / "models");
    std::ofstream(root() / "models" / "file.gguf") << contents;
  }
  std::string placed() { return read_file(root() / "models" / "file.gguf").value_or("<missing>"); }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events_named(kModelInstallProgressEvent)) out.push_back(e.at("phase").get<std::string>());
    return out;
  }

  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DownloadTest, DownloadsChecksAndMovesTheFileIntoPlace) {
  const std::string body(3000, 'x');
  host().put("/m.gguf", body);
  ASSERT_TRUE(download(request("/m.gguf", Sha256Integrity{test::sha256_of(body)})));
  EXPECT_EQ(placed(), body);
  EXPECT_TRUE(partial_files(root()).empty());
  auto records = events_named(kModelInstallProgressEvent);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("phase"), "done");
  EXPECT_EQ(records.back().at("detail"), "done (3 KB)");
  EXPECT_EQ(records.back().at("percent"), 80.0);
  EXPECT_EQ(records.back().at("model_id"), "gemma-4-e4b");
  EXPECT_EQ(phases(), (std::vector<std::string>{"finalizing", "done"}));  // faster than one progress interval
}

TEST_F(DownloadTest, ReusesAMatchingFileWithoutARequest) {
  place("model bytes");
  std::string upper = test::sha256_of("model bytes");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(download(request("/m.gguf", Sha256Integrity{upper})));
  EXPECT_EQ(host().requests_for("/m.gguf"), 0u);
  auto records = events_named(kModelInstallProgressEvent);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("stage"), "Verifying existing files");
  EXPECT_EQ(records[0].at("detail"), "checking " + (root() / "models" / "file.gguf").string() + " (0 KB)");
  EXPECT_EQ(records[1].at("detail"), "already present (0 KB)");
}

TEST_F(DownloadTest, RefusedDownloadsLeaveTheDestinationAndNoTemporaryFile) {
  host().put("/m.gguf", "served bytes");
  host().put_status("/missing.gguf", 404);
  const std::string good = test::sha256_of("served bytes");
  const std::string wrong = test::sha256_of("other bytes");
  const struct {
    std::string path;
    FileIntegrity integrity;
    std::string expected_prefix;
  } cases[] = {
      {"/m.gguf", Sha256Integrity{wrong}, "download SHA-256 mismatch: expected " + wrong + ", got " + good},
      // A pinned digest that no SHA-256 can match is refused before anything is fetched.
      {"/m.gguf", Sha256Integrity{good.substr(1)}, "download SHA-256 mismatch: expected " + good.substr(1) + ", got"},
      {"/m.gguf", Sha256Integrity{""}, "This build cannot install file.gguf: it was made without a pinned SHA-256"},
      {"/m.gguf", MinBytesIntegrity{1024}, "download too small: expected at least 1024 (1 KB), got 12 (0 KB)"},
      {"/missing.gguf", Sha256Integrity{good}, "GET " + host().url("/missing.gguf") + ": "},
  };
  for (const auto& c : cases) {
    place("old contents");
    const std::size_t fetched = host().requests_for(c.path);
    auto done = download(request(c.path, c.integrity));
    ASSERT_FALSE(done) << c.expected_prefix;
    EXPECT_TRUE(done.error().what().starts_with(c.expected_prefix)) << done.error().what();
    EXPECT_EQ(placed(), "old contents");
    EXPECT_TRUE(partial_files(root()).empty());
    const auto* sha = std::get_if<Sha256Integrity>(&c.integrity);
    const bool unmatchable = sha && sha->expected_hex.size() != good.size();
    EXPECT_EQ(host().requests_for(c.path), fetched + (unmatchable ? 0 : 1)) << c.expected_prefix;
  }
}

TEST_F(DownloadTest, ATransferCutShortNeverReplacesTheFile) {
  const std::string body(4000, 'c');
  host().server().on("GET", "/cut.gguf",
                     test::FakeReply{.chunks = {body.substr(0, 1000)}, .cut_after_chunks = true});
  place("old contents");
  auto done = download(request("/cut.gguf", Sha256Integrity{test::sha256_of(body)}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().what().starts_with("download chunk: ")) << done.error().what();
  EXPECT_EQ(placed(), "old contents");
  EXPECT_TRUE(partial_files(root()).empty());
}

TEST_F(DownloadTest, RefusesPlainHttpAlsoWhenRedirectedThere) {
  test::FakeHttpServer plain;
  plain.on("GET", "/m.gguf", test::FakeReply{.body = std::string(64, 'p')});
  host().server().on("GET", "/moved.gguf", test::FakeReply{.status = 302, .headers = {{"Location", plain.url("/m.gguf")}}});
  for (const std::string& url : {plain.url("/m.gguf"), host().url("/moved.gguf")}) {
    auto r = request("/m.gguf", MinBytesIntegrity{1});
    r.url = url;
    auto done = download(r);
    ASSERT_FALSE(done) << url;
    EXPECT_TRUE(done.error().what().starts_with("GET " + url + ": ")) << done.error().what();
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(fs::exists(root() / "models" / "file.gguf"));
}

TEST_F(DownloadTest, MinimumSizeDecidesReuseUnlessForced) {
  host().put("/installer.exe", std::string(2048, 'i'));
  const struct {
    std::size_t existing;
    bool force;
    std::size_t requests;
  } cases[] = {{1024, false, 0}, {1023, false, 1}, {4096, true, 1}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    place(std::string(c.existing, 'o'));
    auto r = request("/installer.exe", MinBytesIntegrity{1024});
    auto done = c.force ? run(download_to_file_forced(app(), r)) : run(download_to_file(app(), r));
    ASSERT_TRUE(done) << done.error().what();
    seen += c.requests;
    EXPECT_EQ(host().requests_for("/installer.exe"), seen) << c.existing;
  }
}

TEST_F(DownloadTest, BodyWithoutLengthReportsReceivedSizeAndSmoothedRate) {
  auto timings = testing::fast_timings();
  timings.progress_interval = std::chrono::milliseconds(0);
  settings().timings = timings;
  host().server().on("GET", "/stream.gguf",
                     test::FakeReply{.chunks = {"aaaa", "bbbb", "cccc"}, .chunk_delay = std::chrono::milliseconds(5)});
  ASSERT_TRUE(download(request("/stream.gguf", Sha256Integrity{test::sha256_of("aaaabbbbcccc")})));
  std::vector<nlohmann::json> downloading;
  for (auto& e : events_named(kModelInstallProgressEvent)) {
    if (e.at("phase") == "downloading") downloading.push_back(e);
  }
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_FALSE(downloading[0].contains("bytes_per_sec"));
  EXPECT_TRUE(downloading[1].contains("bytes_per_sec"));
  for (const auto& e : downloading) {
    EXPECT_FALSE(e.contains("total_bytes"));
    EXPECT_EQ(e.at("percent"), 10.0);
    EXPECT_EQ(e.at("detail"), "0 KB");
  }
}

TEST_F(DownloadTest, CancelEndsAStalledDownloadAndRemovesItsTemporaryFile) {
  auto release = std::make_shared<test::FakeGate>();
  host().put_stalled("/stall.gguf", "first piece", release);
  std::thread canceller([&] {
    host().server().wait_for_requests(1);
    cancel->store(true);
  });
  auto done = download(request("/stall.gguf", Sha256Integrity{test::sha256_of("x")}));
  canceller.join();
  release->open();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "install cancelled");
  EXPECT_TRUE(partial_files(root()).empty());
}

TEST_F(DownloadTest, AQuietServerIsWaitedForUntilTheUserCancels) {
  // Hours of silence pass on the download's clock, and many ticks in real time: the download still
  // waits, and only the cancel flag ends it.
  auto clock = std::make_shared<test::ManualClock>();
  auto timings = testing::fast_timings();
  timings.tick = std::chrono::milliseconds(1);
  timings.clock = clock;
  settings().timings = timings;
  auto release = std::make_shared<test::FakeGate>();
  host().put_stalled("/stall.gguf", "first piece", release);
  std::thread canceller([&] {
    host().server().wait_for_requests(1);
    clock->advance(std::chrono::hours(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->store(true);
  });
  auto done = download(request("/stall.gguf", Sha256Integrity{test::sha256_of("x")}));
  canceller.join();
  release->open();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "install cancelled");
  EXPECT_TRUE(partial_files(root()).empty());
}

TEST(FormatSize, RoundsAtUnitBorders) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {512, "0 KB"},          {1536, "2 KB"},          {1'048'575, "1024 KB"},       {1'048'576, "1 MB"},
      {39'845'888, "38 MB"},  {1'073'741'824, "1.00 GB"}, {5'046'586'573, "4.70 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(StagingDir, NamesAFreshOwnerOnlyFolder) {
  test::TempDir dir;
  auto made = create_staging_dir(dir.path(), "llama-runtime");
  ASSERT_TRUE(made) << made.error().what();
  const std::string name = made->filename().string();
  EXPECT_TRUE(name.starts_with(fmt::format("llama-runtime-{}-", ::getpid()))) << name;
  EXPECT_EQ(name.size(), fmt::format("llama-runtime-{}-", ::getpid()).size() + 16);
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tavrin::models::install
