// The built-in attachment policy, its lookups and text budget, and the two-permit preparation gate.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "chat/attachment_policy.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace tavrin::chat {
namespace {

TEST(AttachmentPolicy, BuiltinDocumentHoldsTheLimitsAndTwentyFormats) {
  const AttachmentPolicy& policy = builtin_attachment_policy();
  EXPECT_EQ(&policy, &builtin_attachment_policy());
  EXPECT_EQ(policy.version, 1u);
  EXPECT_EQ(policy.max_files, 5u);
  EXPECT_EQ(policy.max_bytes, 10'485'760u);
  EXPECT_EQ(policy.max_audio_seconds, 120u);
  EXPECT_EQ(policy.max_text_bytes, 524'288u);
  ASSERT_EQ(policy.formats.size(), 20u);
  EXPECT_EQ(policy.formats[16].extension, "heic");
  EXPECT_FALSE(policy.formats[16].desktop);
  EXPECT_TRUE(policy.formats[5].fallback);
}

TEST(AttachmentPolicy, LooksUpExtensionsAndMimeTypes) {
  struct Case {
    std::string text;
    bool mime;
    std::string extension;  // empty: no row
  };
  const Case cases[] = {
      {"JPEG", false, "jpg"},           {"opus", false, "ogg"},
      {"heif", false, "heic"},          {".pdf", false, ""},
      {"pdf ", false, ""},              {"Text/Plain; charset=utf-8", true, "txt"},
      {"  audio/x-wav  ", true, "wav"}, {"audio/mp4", true, "m4a"},
      {"video/mp4", true, "mp4"},       {"", true, ""},
      {"; charset=utf-8", true, ""},    {"image/jpg", true, ""},
  };
  for (const Case& c : cases) {
    const AttachmentFormat* row = c.mime ? format_for_mime_type(c.text) : format_for_extension(c.text);
    EXPECT_EQ(row ? row->extension : "", c.extension) << c.text;
  }
  EXPECT_EQ(format_for_mime_type("video/mp4")->category, "animation");
}

TEST(AttachmentPolicy, TruncatesAtCharacterBoundariesWithinTheBudget) {
  const std::string thirty(30, 'a');
  EXPECT_EQ(truncate_text_to_bytes(thirty, 20), "aaaaaaa\n\n[truncated]");
  EXPECT_EQ(truncate_text_to_bytes(thirty, 30), thirty);
  // "é" is two bytes: the 8th byte would split it, so the cut keeps six a's and drops it whole.
  const std::string accented = "aaaaaa\xC3\xA9" + thirty;
  EXPECT_EQ(truncate_text_to_bytes(accented, 20), "aaaaaa\n\n[truncated]");
  EXPECT_EQ(truncate_text_to_bytes(thirty, 5), "\n\n[truncated]");
  EXPECT_EQ(truncate_to_max_text_bytes(std::string(524'289, 'x')).size(), 524'288u);
}

TEST(AttachmentPolicy, ReadingRefusesMissingRepeatedAndOversizedFields) {
  const std::string row = R"({"extension":"png","extensions":["png"],"mimeTypes":["image/png"],"category":"image","desktop":true,"fallback":false})";
  auto doc = [&](const std::string& head, const std::string& format) {
    return "{" + head + R"("maxFiles":5,"maxBytes":1,"maxAudioSeconds":1,"maxTextBytes":1,"formats":[)" + format + "]}";
  };
  EXPECT_TRUE(parse_attachment_policy(doc(R"("version":1,)", row)));
  EXPECT_TRUE(parse_attachment_policy(doc(R"("version":1,"extra":true,)", row)));
  EXPECT_FALSE(parse_attachment_policy(doc("", row)));
  EXPECT_FALSE(parse_attachment_policy(doc(R"("version":1,"version":1,)", row)));
  EXPECT_FALSE(parse_attachment_policy(doc(R"("version":4294967296,)", row)));
  EXPECT_FALSE(parse_attachment_policy(doc(R"("version":1,)", R"({"extension":"png"})")));
}

TEST(PreparationGate, AThirdWaitsUntilAPermitReturnsAndACancelledWaitTakesNone) {
  run_current_thread([]() -> Task<void> {
    EXPECT_EQ(preparation_permits_available(), 2);
    PreparationPermit first = co_await acquire_preparation_permit();
    PreparationPermit second = co_await acquire_preparation_permit();
    EXPECT_EQ(preparation_permits_available(), 0);

    CancelToken cancel;
    std::atomic<bool> cancelled_done{false};
    std::atomic<bool> third_got{false};
    // The waiters take what they use as parameters, which live in their own frames: a spawned lambda's
    // captures would go with the closure, a temporary that ends before the waiter first runs.
    spawn(co_await boost::asio::this_coro::executor,
          [](CancelToken& cancel, std::atomic<bool>& done) -> Task<void> {
            auto none = co_await acquire_preparation_permit_or_cancel(cancel);
            EXPECT_FALSE(none);
            done = true;
          }(cancel, cancelled_done),
          "cancelled waiter");
    PreparationPermit third;
    spawn(co_await boost::asio::this_coro::executor,
          [](PreparationPermit& permit, std::atomic<bool>& got) -> Task<void> {
            permit = co_await acquire_preparation_permit();
            got = true;
          }(third, third_got),
          "third");
    co_await sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(third_got);
    // The waiters hold this frame's flags and permit: a wait that runs out can only end the program.
    cancel.cancel();
    if (!co_await test::co_eventually([&] { return cancelled_done.load(); }, "the cancelled waiter to end")) {
      test::abandon_test_program();
    }
    EXPECT_FALSE(third_got);
    first.reset();  // the operation that held it ended (by any path)
    if (!co_await test::co_eventually([&] { return third_got.load(); }, "the third waiter's permit")) {
      test::abandon_test_program();
    }
    EXPECT_EQ(preparation_permits_available(), 0);
    second.reset();
    third.reset();
    EXPECT_EQ(preparation_permits_available(), 2);
  }());
}

// A wait the runtime cancels (its caller went) ends as a cancellation, and takes no permit.
TEST(PreparationGate, AWaitCancelledByTheRuntimeSaysItWasCancelled) {
  run_current_thread([]() -> Task<void> {
    PreparationPermit first = co_await acquire_preparation_permit();
    PreparationPermit second = co_await acquire_preparation_permit();
    boost::asio::cancellation_signal signal;
    std::atomic<bool> ended{false};
    std::exception_ptr thrown;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, acquire_preparation_permit(),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr error, PreparationPermit) {
                                thrown = error;
                                ended = true;
                              }));
    co_await sleep_for(std::chrono::milliseconds(1));
    signal.emit(boost::asio::cancellation_type::terminal);
    if (!co_await test::co_eventually([&] { return ended.load(); }, "the cancelled wait to end")) {
      test::abandon_test_program();
    }
    bool aborted = false;
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(aborted);
    first.reset();
    second.reset();
    EXPECT_EQ(preparation_permits_available(), 2);
  }());
}

}  // namespace
}  // namespace tavrin::chat
