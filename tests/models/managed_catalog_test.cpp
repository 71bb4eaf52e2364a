// The managed model catalogue: its checks, the reading of an answer (status, size cap, document) and the
// per-credential cache in front of the transport.
#include "models/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::models::catalog {
namespace {

using namespace std::chrono_literals;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;

Catalog valid_catalog(std::size_t models = 2) {
  Catalog catalog{.wire = "responses", .registry_version = "2026-01", .auto_model = {"auto", "router/auto", "auto"},
                  .models = {}};
  for (std::size_t i = 0; i < models; ++i) {
    catalog.models.push_back({"m" + std::to_string(i), "vendor/model-" + std::to_string(i), "fam.ily-1/x_y"});
  }
  return catalog;
}

std::string validation_text(const Catalog& catalog) {
  auto checked = validate_managed_catalog(catalog);
  return checked ? "ok" : checked.error().what();
}

TEST(ManagedCatalogChecks, CatalogAndEntryRules) {
  const std::string catalog_text(kInvalidCatalogText);
  const std::string metadata_text(kInvalidMetadataText);
  struct Case {
    const char* name;
    std::function<void(Catalog&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](Catalog&) {}, "ok"},
      {"no models", [](Catalog& c) { c.models.clear(); }, "ok"},
      {"500 models", [](Catalog& c) { c = valid_catalog(500); }, "ok"},
      {"501 models, one bad entry too", [](Catalog& c) { c = valid_catalog(501); c.models[0].id = ""; }, catalog_text},
      {"wire capitalised", [](Catalog& c) { c.wire = "Responses"; }, catalog_text},
      {"empty registry version", [](Catalog& c) { c.registry_version.clear(); }, catalog_text},
      {"auto entry renamed", [](Catalog& c) { c.auto_model.id = "Auto"; }, catalog_text},
      {"model named auto", [](Catalog& c) { c.models[1].id = "auto"; }, metadata_text},
      {"duplicate id", [](Catalog& c) { c.models[1].id = c.models[0].id; }, metadata_text},
      {"id of 200 bytes", [](Catalog& c) { c.models[0].id = std::string(200, 'x'); }, "ok"},
      {"id of 201 bytes", [](Catalog& c) { c.models[0].id = std::string(201, 'x'); }, metadata_text},
      {"empty id", [](Catalog& c) { c.models[0].id.clear(); }, metadata_text},
      {"space in family", [](Catalog& c) { c.models[0].family = "a b"; }, metadata_text},
      {"tab in family", [](Catalog& c) { c.models[0].family = "a\tb"; }, metadata_text},
      {"non-ASCII family", [](Catalog& c) { c.models[0].family = "caf\xC3\xA9"; }, metadata_text},
      {"empty resolved model", [](Catalog& c) { c.models[0].resolved_model.clear(); }, metadata_text},
      {"bad auto family", [](Catalog& c) { c.auto_model.family = "\x7f"; }, metadata_text},
  };
  for (const auto& [name, change, expected] : cases) {
    SCOPED_TRACE(name);
    Catalog catalog = valid_catalog();
    change(catalog);
    EXPECT_EQ(validation_text(catalog), expected);
  }
}

TEST(ManagedCatalogChecks, DocumentReadingAndWriting) {
  const std::string body =
      R"({"x":1,"models":[{"family":"f","id":"a","resolved_model":"r","extra":null}],"registry_version":"v",)"
      R"("auto":{"id":"auto","resolved_model":"r","family":"f"},"wire":"responses"}  )";
  auto catalog = parse_managed_catalog(body);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog_json(*catalog).dump(),
            R"({"wire":"responses","registry_version":"v","auto":{"id":"auto","resolved_model":"r","family":"f"},)"
            R"("models":[{"id":"a","resolved_model":"r","family":"f"}]})");
  const std::string auto_entry = R"("auto":{"id":"auto","resolved_model":"r","family":"f"})";
  for (const std::string& bad : {
           std::string(R"({"wire":"responses",)") + auto_entry + R"(,"models":[]})",  // no registry_version
           std::string(R"({"wire":"responses","registry_version":1,)") + auto_entry + R"(,"models":[]})",
           std::string(R"({"wire":"responses","registry_version":"v",)") + auto_entry + R"(,"models":{}})",
           std::string(R"({"wire":"responses","registry_version":"v",)") + auto_entry + R"(,"models":[{"id":"a"}]})",
           std::string(R"({"wire":"responses","registry_version":"v","registry_version":"v",)") + auto_entry +
               R"(,"models":[]})",
           std::string(R"({"wire":"responses","registry_version":"v",)") + auto_entry + R"(,"models":[]} x)",
           std::string(R"([])"),
           std::string(""),
       }) {
    SCOPED_TRACE(bad);
    auto parsed = parse_managed_catalog(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().what(), kInvalidResponseText);
  }
}

// A catalogue document padded with spaces to exactly `size` bytes.
std::string padded_catalog(std::size_t size) {
  std::string text = catalog_json(valid_catalog()).dump();
  text.resize(size, ' ');
  return text;
}

class ManagedCatalogAnswers : public testing::Test {
 protected:
  Result<Catalog> read(FakeReply reply) {
    server_.on("GET", "/catalog", std::move(reply));
    auto client = HttpClient::create({.total_timeout = std::chrono::milliseconds(10s)});
    EXPECT_TRUE(client);
    return run_current_thread([&]() -> Task<Result<Catalog>> {
      HttpClientRequest request("GET", server_.url("/catalog"));
      auto opened = co_await client->open(std::move(request));
      if (!opened) co_return std::unexpected(std::move(opened).error());
      co_return co_await read_managed_catalog(std::move(*opened));
    }());
  }
  static std::string text_of(const Result<Catalog>& result) { return result ? "catalog" : result.error().what(); }

  FakeHttpServer server_;
};

TEST_F(ManagedCatalogAnswers, StatusSizeAndDocument) {
  const std::string full = padded_catalog(kMaxCatalogBodyBytes);
  const std::string over = padded_catalog(kMaxCatalogBodyBytes + 1);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exactly the cap, in pieces", {.chunks = {full.substr(0, 1000), full.substr(1000)}}, "catalog"},
      {"one byte over", {.chunks = {over.substr(0, 1000), over.substr(1000)}}, std::string(kTooLargeText)},
      {"401", {.status = 401, .body = full}, "Managed model catalog returned HTTP 401"},
      {"503", {.status = 503}, "Managed model catalog returned HTTP 503"},
      {"204 without a body", {.status = 204}, std::string(kInvalidResponseText)},
      {"invalid entry",
       {.body = R"({"wire":"responses","registry_version":"v","auto":{"id":"auto","resolved_model":"r","family":"f"},)"
                R"("models":[{"id":"a b","resolved_model":"r","family":"f"}]})"},
       std::string(kInvalidMetadataText)},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text_of(read(reply)), expected);
  }
}

// The transport scripted: the stored credential's identity as the test sets it, and catalogue answers
// from a loopback server.
class ManagedCatalogCache : public testing::Test {
 protected:
  ManagedCatalogCache() {
    answer(FakeReply{.body = catalog_json(valid_catalog()).dump()});
    server_.on("GET", "/v1/openrouter/catalog", [this](const test::RecordedRequest&) {
      std::lock_guard lock(reply_mutex_);
      return reply_;
    });
  }

  CatalogTransport transport() {
    return {
        .load_stored_credentials = [this]() -> Task<Result<std::string>> {
          ++identity_reads_;
          if (on_identity_read_) on_identity_read_(identity_reads_);
          std::string identity = identity_;
          if (identity.empty()) co_return fail("personal_sign_in_required: Sign in to resume automations and cloud access.");
          co_return identity;
        },
        .send_catalog_request = [this](bool picker_opened, std::chrono::milliseconds limit)
            -> Task<Result<HttpBodyStream>> {
          {
            std::lock_guard lock(pickers_mutex_);
            pickers_.push_back(picker_opened);
          }
          EXPECT_EQ(limit, 10s);
          auto client = HttpClient::create({});
          HttpClientRequest request("GET", server_.url("/v1/openrouter/catalog?wire=responses"));
          co_return co_await client->open(std::move(request));
        },
        .clock = clock_,
    };
  }

  Result<Catalog> fetch(bool picker = true) { return run_current_thread(catalog_.fetch(picker)); }
  std::size_t requests() const { return server_.requests().size(); }
  void answer(FakeReply reply) {
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(reply);
  }
  void advance(std::chrono::milliseconds by) { clock_->advance(by); }

  std::mutex reply_mutex_;
  FakeReply reply_;
  FakeHttpServer server_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::string identity_ = "11111111-2222-4333-8444-555555555555";
  std::atomic<int> identity_reads_ = 0;
  std::function<void(int)> on_identity_read_;
  std::mutex pickers_mutex_;
  std::vector<bool> pickers_;
  ManagedCatalog catalog_{transport()};
};

TEST_F(ManagedCatalogCache, ReusesAFetchForFiftyNineWholeSeconds) {
  ASSERT_TRUE(fetch());
  advance(30s);
  auto again = fetch(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, valid_catalog());
  EXPECT_EQ(requests(), 1u);
  advance(29s + 999ms);  // 59.999 s old
  ASSERT_TRUE(fetch());
  EXPECT_EQ(requests(), 1u);
  advance(1ms);  // 60 s old
  ASSERT_TRUE(fetch(false));
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(pickers_, (std::vector<bool>{true, false}));
}

TEST_F(ManagedCatalogCache, NeverServesAnotherCredentialOrAFailure) {
  ASSERT_TRUE(fetch());
  identity_ = "99999999-2222-4333-8444-555555555555";
  ASSERT_TRUE(fetch());
  EXPECT_EQ(requests(), 2u);

  // Signed out: the identity's text, and the slot is empty afterwards.
  identity_.clear();
  EXPECT_EQ(fetch().error().what(), "personal_sign_in_required: Sign in to resume automations and cloud access.");
  identity_ = "99999999-2222-4333-8444-555555555555";
  ASSERT_TRUE(fetch());
  EXPECT_EQ(requests(), 3u);

  // A failed request leaves nothing cached.
  answer(FakeReply{.status = 503});
  advance(60s);
  EXPECT_EQ(fetch().error().what(), "Managed model catalog returned HTTP 503");
  answer(FakeReply{.body = catalog_json(valid_catalog(1)).dump()});
  EXPECT_EQ(fetch().value(), valid_catalog(1));
  EXPECT_EQ(requests(), 5u);
}

TEST_F(ManagedCatalogCache, ACredentialChangeDuringTheRequestDiscardsTheAnswer) {
  on_identity_read_ = [this](int read) {
    if (read == 2) identity_ = "99999999-2222-4333-8444-555555555555";  // read after the answer
  };
  EXPECT_EQ(fetch().error().what(), kCredentialsChangedText);
  on_identity_read_ = nullptr;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(requests(), 2u);
  // A change between the first read and the cache hit's second read drops the entry.
  on_identity_read_ = [this](int read) {
    if (read == 6) identity_ = "11111111-2222-4333-8444-555555555555";
  };
  EXPECT_EQ(fetch().error().what(), kCredentialsChangedText);
  on_identity_read_ = nullptr;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(requests(), 3u);
}

TEST_F(ManagedCatalogCache, ConcurrentCallersShareOneRequest) {
  auto gate = std::make_shared<test::FakeGate>();
  const std::string body = catalog_json(valid_catalog()).dump();
  answer(FakeReply{.chunks = {body.substr(0, 10), body.substr(10)}, .hold_after_first_chunk = gate});
  std::vector<Result<Catalog>> results(5, std::unexpected(Error("not run")));
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([this, &results, i] { results[i] = fetch(); });
  }
  ASSERT_TRUE(server_.wait_for_requests(1));
  gate->open();
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) EXPECT_EQ(result.value(), valid_catalog());
  EXPECT_EQ(requests(), 1u);
}

}  // namespace
}  // namespace tavrin::models::catalog
