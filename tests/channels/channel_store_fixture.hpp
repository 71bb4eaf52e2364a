// A migrated app database for the channel store's tests, with helpers that run a closure on its
// connection thread and build inbound messages.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "channels/store/admission.hpp"
#include "core/runtime.hpp"
#include "database/app/app_records_fixture.hpp"

namespace tavrin::channels::testing {

inline constexpr std::int64_t kNow = 1'700'000'000'000;

class ChannelStoreTest : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }
  // Once the test's application is gone: the runtime's threads end, then the calls its tasks left on the
  // database thread (whose completions go to the stopped context, still there); freeing the runtime then
  // drops the tasks' copies of the database, so that its thread has ended before the folders are restored.
  ~ChannelStoreTest() override { settle(); }

  // Stops the runtime and lets the database thread finish what it was given. A fixture whose members a
  // late completion reaches (an event listener) calls it before those members go.
  void settle() {
    runtime_.stop();
    if (db_) (void)db_->connection().call_blocking([](database::Connection&) { return Status{}; });
  }

  // Where the test's application runs, started on first use (after the folders are set).
  Executor executor() {
    runtime_.start(2);
    return runtime_.executor();
  }

  template <class F>
  auto on_db(F fn) {
    return db().connection().call_blocking(fn);
  }

  static database::app::ChannelConversationIdentity chat(std::string external_id = "chat-1") {
    return {.platform = "telegram", .account_id = "bot", .external_id = std::move(external_id), .display_name = "Ann"};
  }
  static RemoteMessage text_message(std::string id, std::string text, std::string sender = "ann") {
    return {.sender_id = std::move(sender), .source_message_id = std::move(id), .text = std::move(text)};
  }
  static chat::RemoteAttachment file(std::string id) {
    return {.provider_file_id = std::move(id), .filename = "photo.jpg", .kind = chat::AttachmentKind::image,
            .source = {{"ref", 1}}};
  }
  static RemoteMessage album_member(std::string id, std::string group, int files = 1, std::string text = "") {
    RemoteMessage message = text_message(std::move(id), std::move(text));
    for (int i = 0; i < files; ++i) message.attachments.push_back(file(message.source_message_id + "-f" + std::to_string(i)));
    message.media_group = MediaGroup{std::move(group), std::nullopt};
    return message;
  }

  Result<AdmissionResult> admit(RemoteMessage message, std::int64_t now = kNow,
                                database::app::ChannelConversationIdentity identity = chat()) {
    InboundAdmission request{.conversation = std::move(identity),
                             .message = std::move(message),
                             .message_limit = 4096,
                             .length_unit = MessageLengthUnit::Utf16CodeUnits,
                             .now = now};
    return on_db([&](database::Connection& c) { return record_inbound_admission(c, request); });
  }
  AdmissionOutcome outcome(RemoteMessage message, std::int64_t now = kNow) {
    auto admitted = admit(std::move(message), now);
    EXPECT_TRUE(admitted) << admitted.error().what();
    return admitted ? admitted->outcome : AdmissionOutcome::Ignored;
  }

 private:
  Runtime runtime_;
};

}  // namespace tavrin::channels::testing
