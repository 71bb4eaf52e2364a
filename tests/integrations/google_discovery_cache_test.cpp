#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "fakes/fake_http_server.hpp"
#include "integrations/google/discovery_cache.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::integrations::google {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGmail = R"({"name":"gmail","version":"v1","title":"Gmail API"})";
constexpr std::string_view kFallbackGmail = R"({"name":"gmail","version":"v1","title":"From the service"})";

class SetClock : public Clock {
 public:
  SystemTime now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now());
  SystemTime system_now() const override { return now; }
  MonotonicTime monotonic_now() const override { return MonotonicTime{}; }
};

struct DiscoveryFixture {
  test::TempDir home;
  fs::path cache = home.path() / "cache";
  test::FakeHttpServer primary{{.tls = true}};
  test::FakeHttpServer fallback{{.tls = true}};
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  DiscoveryFetchServices services;

  DiscoveryFixture() {
    fs::create_directories(cache);
    services.clock = clock;
    services.public_discovery_origin = primary.url();
    services.service_discovery_origin = fallback.url();
    services.client_config.extra_ca_pem = primary.certificate_pem() + fallback.certificate_pem();
    primary.on("GET", "/discovery/v1/apis/gmail/v1/rest", {.body = std::string(kGmail)});
    fallback.on("GET", "/$discovery/rest", {.body = std::string(kFallbackGmail)});
  }
  fs::path file() const { return cache / "gmail_v1.json"; }
  // A cache file written `age` before the clock's now.
  void cached(std::string_view text, std::chrono::system_clock::duration age) {
    ASSERT_TRUE(atomic_write_file(file(), text));
    fs::last_write_time(file(), std::chrono::file_clock::from_sys(clock->now - age));
  }
  Result<RestDescription> load(std::optional<fs::path> dir) {
    return run_current_thread(load_discovery_document(services, "gmail", "v1", std::move(dir)));
  }
  std::string stored() const { return read_file(file()).value(); }
};

TEST(DiscoveryCache, AFreshFileServesAndAStaleOneIsDownloadedOver) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::string fresh_text = R"({"name":"gmail","version":"v1","title":"Cached"})";
  struct Case {
    std::chrono::system_clock::duration age;
    std::string title;  // which copy served
  } cases[] = {
      {seconds(86'400), "Cached"},
      {seconds(86'400) + nanoseconds(1000), "Gmail API"},
      {-seconds(5), "Gmail API"},  // written in the future
  };
  for (const auto& c : cases) {
    DiscoveryFixture f;
    f.cached(fresh_text, c.age);
    auto document = f.load(f.cache);
    ASSERT_TRUE(document) << document.error().what();
    EXPECT_EQ(document->title, c.title);
    EXPECT_EQ(f.stored(), c.title == "Cached" ? fresh_text : std::string(kGmail));
  }
}

TEST(DiscoveryCache, DownloadsFallBackAndWhatTheyGetIsCachedAsReceived) {
  {
    DiscoveryFixture f;
    test::FakeHttpServer only404({.tls = true});  // answers every request 404
    f.services.public_discovery_origin = only404.url();
    f.services.client_config.extra_ca_pem += only404.certificate_pem();
    auto document = f.load(f.cache);
    ASSERT_TRUE(document) << document.error().what();
    EXPECT_EQ(document->title, "From the service");
    EXPECT_EQ(f.stored(), kFallbackGmail);
    ASSERT_EQ(f.fallback.requests().size(), 1u);
    EXPECT_EQ(f.fallback.requests()[0].target, "/$discovery/rest?version=v1");
  }
  {
    // A bad 200 is refused, but cached as received: the loads of the next day find it broken without a download.
    DiscoveryFixture f;
    test::FakeHttpServer bad({.tls = true});
    bad.on("GET", "/discovery/v1/apis/gmail/v1/rest", {.body = "{\"name\":"});
    f.services.public_discovery_origin = bad.url();
    f.services.client_config.extra_ca_pem += bad.certificate_pem();
    f.cached(kGmail, std::chrono::hours(48));
    auto document = f.load(f.cache);
    ASSERT_FALSE(document);
    EXPECT_TRUE(std::string(document.error().what()).starts_with("Invalid Discovery document: ")) << document.error().what();
    EXPECT_EQ(f.stored(), "{\"name\":");
    f.clock->now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                       std::chrono::file_clock::to_sys(fs::last_write_time(f.file()))) +
                   std::chrono::hours(1);
    auto again = f.load(f.cache);
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::string(again.error().what()).starts_with("Invalid cached Discovery document: ")) << again.error().what();
    EXPECT_EQ(bad.requests().size(), 1u);
  }
  {
    // A document past the cap from both addresses is a body that cannot be read; the cached copy stays.
    DiscoveryFixture f;
    f.services.max_document_bytes = std::string(kGmail).size() - 1;
    f.fallback.on("GET", "/$discovery/rest", {.body = std::string(kGmail)});
    f.cached("stale", std::chrono::hours(48));
    EXPECT_EQ(f.load(f.cache).error().what(), "Could not read the Discovery response");
    EXPECT_EQ(f.stored(), "stale");
    f.services.max_document_bytes = std::string(kGmail).size();
    EXPECT_TRUE(f.load(f.cache)) << "one at the cap is read";
  }
  {
    // Both addresses failing: the fallback's text; a stale file stays.
    DiscoveryFixture f;
    test::FakeHttpServer redirecting({.tls = true});
    test::FakeHttpServer failing({.tls = true});
    redirecting.on("GET", "/discovery/v1/apis/gmail/v1/rest", {.status = 301, .headers = {{"Location", "https://x/"}}});
    failing.on("GET", "/$discovery/rest", {.status = 500, .body = "{}"});
    f.services.public_discovery_origin = redirecting.url();
    f.services.service_discovery_origin = failing.url();
    f.services.client_config.extra_ca_pem = redirecting.certificate_pem() + failing.certificate_pem();
    f.cached("stale", std::chrono::hours(48));
    EXPECT_EQ(f.load(f.cache).error().what(), "Discovery request failed (HTTP 500)");
    EXPECT_EQ(f.stored(), "stale");
  }
}

TEST(DiscoveryCache, NamesAreCheckedAndABrokenFreshFileIsNotDownloadedOver) {
  DiscoveryFixture f;
  const struct {
    const char* service;
    const char* error;
  } names[] = {{"", "Identifier cannot be empty"}, {"gmail/v1", "Invalid API identifier: gmail/v1"},
               {"gmäil", "Invalid API identifier: gmäil"}};
  for (const auto& c : names)
    EXPECT_EQ(run_current_thread(load_discovery_document(f.services, c.service, "v1", f.cache)).error().what(), c.error);
  EXPECT_TRUE(f.primary.requests().empty());

  f.cached("{broken", std::chrono::seconds(10));
  auto document = f.load(f.cache);
  ASSERT_FALSE(document);
  EXPECT_TRUE(std::string(document.error().what()).starts_with("Invalid cached Discovery document: "));
  EXPECT_TRUE(f.primary.requests().empty());

  // Without a folder every load downloads and nothing is written.
  ASSERT_TRUE(f.load(std::nullopt));
  EXPECT_EQ(f.primary.requests().size(), 1u);
  EXPECT_EQ(f.stored(), "{broken");
}

TEST(DiscoveryCache, ReadingTellsAbsentFromUnreadable) {
  DiscoveryFixture f;
  const SystemTime now = f.clock->now;
  auto read = [&] { return read_cached_discovery(f.file(), now); };
  ASSERT_TRUE(read());
  EXPECT_FALSE(read()->has_value()) << "no file is no copy";

  f.cached("", std::chrono::seconds(1));
  ASSERT_TRUE(read());
  EXPECT_EQ(read()->value(), "") << "an empty fresh file is handed to the parse";

  f.cached("{\"title\":\"\xff\"}", std::chrono::seconds(1));
  ASSERT_FALSE(read());
  EXPECT_TRUE(std::string(read().error().what()).starts_with("Failed to read Discovery cache file: "));

  // A folder where the file should be: fresh, it is an unreadable copy; stale, none.
  fs::remove(f.file());
  fs::create_directory(f.file());
  fs::last_write_time(f.file(), std::chrono::file_clock::from_sys(now - std::chrono::seconds(1)));
  ASSERT_FALSE(read());
  // The system's words alone: the path is the loader's to know.
  EXPECT_EQ(std::string(read().error().what()), "Failed to read Discovery cache file: Is a directory");
  fs::last_write_time(f.file(), std::chrono::file_clock::from_sys(now - std::chrono::hours(25)));
  ASSERT_TRUE(read());
  EXPECT_FALSE(read()->has_value());

  // A stale file is left where it is.
  fs::remove(f.file());
  f.cached("old", std::chrono::hours(25));
  ASSERT_TRUE(read());
  EXPECT_FALSE(read()->has_value());
  EXPECT_EQ(f.stored(), "old");
}

// The folder under the home folder, made with its parents; one that is there already, a link of the
// user's to a folder elsewhere included, is used as it is.
TEST(DiscoveryCache, TheCacheFolderIsMadeUnderHomeOrTakenAsItIs) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  const fs::path expected = home.path() / ".tavrin" / "integrations" / "google" / "discovery-cache";
  auto made = google_discovery_cache_dir();
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ(*made, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  ASSERT_TRUE(google_discovery_cache_dir()) << "an existing folder is no error";

  const fs::path elsewhere = home.path() / "dotfiles-cache";
  fs::create_directory(elsewhere);
  fs::remove(expected);
  fs::create_directory_symlink(elsewhere, expected);
  auto linked = google_discovery_cache_dir();
  ASSERT_TRUE(linked) << linked.error().what();
  DiscoveryFixture f;
  ASSERT_TRUE(run_current_thread(load_discovery_document(f.services, "gmail", "v1", *linked)));
  EXPECT_EQ(read_file(elsewhere / "gmail_v1.json").value(), kGmail) << "the download is kept where the link leads";
}

// A file where a folder of the path should be: the system's words, without the path.
TEST(DiscoveryCache, AFolderThatCannotBeMadeIsRefusedInTheSystemsWords) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  { std::ofstream(home.path() / ".tavrin") << "x"; }
  auto refused = google_discovery_cache_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().what()), "Failed to create discovery cache: Not a directory");
}

}  // namespace
}  // namespace tavrin::integrations::google
