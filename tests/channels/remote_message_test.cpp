// The stored form of an inbound message and its files: fixed keys in a fixed order, absent members
// written as null and read back absent.
#include "channels/inbound/remote_message.hpp"

#include <gtest/gtest.h>

namespace tavrin::channels {
namespace {

TEST(RemoteMessageRecord, WritesEveryKeyInOrderAndReadsItBackUnchanged) {
  RemoteMessage message{.conversation_key = "k",
                        .display_name = "Ann",
                        .sender_id = "s",
                        .source_message_id = "m",
                        .source_timestamp = -3,
                        .text = "hi",
                        .verified_aliases = {"a"},
                        .attachments = {{.provider_file_id = "f", .filename = "v.ogg", .kind = chat::AttachmentKind::voice,
                                         .source = {{"url", "x"}}}},
                        .media_group = MediaGroup{"g", 2}};
  auto text = remote_message_text(message);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text,
            R"({"conversation_key":"k","display_name":"Ann","sender_id":"s","source_message_id":"m",)"
            R"("source_timestamp":-3,"text":"hi","is_self_chat":false,"verified_aliases":["a"],"source_metadata":null,)"
            R"("legacy_thread_id":null,"attachments":[{"providerFileId":"f","filename":"v.ogg","mimeType":null,)"
            R"("declaredSize":null,"kind":"voice","source":{"url":"x"}}],"media_group":{"id":"g","expectedCount":2},)"
            R"("discovery_pending":null,"refusal":null})");

  auto back = read_remote_message_json(*text);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_FALSE(back->source_metadata);
  EXPECT_FALSE(back->discovery_pending);
  EXPECT_EQ(back->attachments.at(0).kind, chat::AttachmentKind::voice);
  EXPECT_EQ(back->media_group, (MediaGroup{"g", 2}));
  EXPECT_EQ(remote_message_text(*back), text);

  auto source = attachment_source_document(message, message.attachments[0]);
  ASSERT_TRUE(source);
  auto read = parse_attachment_source(*source);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->attachment.filename, "v.ogg");
  EXPECT_EQ(read->message.text, "hi");
  EXPECT_FALSE(parse_attachment_source(R"({"message":{}})"));

  // A source stored with its members in another order (as rows written before carry them) is read and
  // written back as it was stored.
  constexpr std::string_view kSortedSource =
      R"({"directPath":"/p","fileEncSha256":[1],"fileLength":null,"fileSha256":[2],"mediaKey":[3],"mediaType":"image"})";
  message.attachments[0].source = nlohmann::ordered_json::parse(kSortedSource);
  auto stored = attachment_source_document(message, message.attachments[0]);
  ASSERT_TRUE(stored);
  ASSERT_NE(stored->find(kSortedSource), std::string::npos);
  auto reread = parse_attachment_source(*stored);
  ASSERT_TRUE(reread) << reread.error().what();
  EXPECT_EQ(attachment_source_document(reread->message, reread->attachment), stored);

  message.text = "\xFF";  // not UTF-8: cannot be stored
  EXPECT_FALSE(remote_message_text(message));
}

TEST(RemoteMessageRecord, ReadsTheSequenceFormAndTakesAMissingFileListAsNone) {
  const std::string object =
      R"({"conversation_key":"k","display_name":"Ann","sender_id":"s","source_message_id":"m",)"
      R"("source_timestamp":5,"text":"hi","is_self_chat":true,"verified_aliases":[]})";
  auto without_files = read_remote_message_json(object);
  ASSERT_TRUE(without_files) << without_files.error().what();
  EXPECT_TRUE(without_files->attachments.empty());
  EXPECT_FALSE(without_files->media_group);

  auto null_files = read_remote_message_json(object.substr(0, object.size() - 1) + R"(,"attachments":null})");
  ASSERT_FALSE(null_files);
  EXPECT_EQ(null_files.error().what(), std::string("invalid type: null, expected a sequence"));

  auto sequence = read_remote_message_json(
      R"(["k","Ann","s","m",5,"hi",true,[],null,null,[{"providerFileId":"f","filename":"a.png","mimeType":null,)"
      R"("declaredSize":3,"kind":"image","source":null}],["g",2],null,"no"])");
  ASSERT_TRUE(sequence) << sequence.error().what();
  EXPECT_EQ(sequence->attachments.at(0).declared_size, 3u);
  EXPECT_EQ(sequence->media_group, (MediaGroup{"g", 2}));
  EXPECT_EQ(sequence->refusal, "no");
  EXPECT_TRUE(sequence->is_self_chat);

  auto all_fourteen = read_remote_message_json(R"(["k","Ann","s","m",5,"hi",false,["a"],null,"old",[],null,null,null])");
  ASSERT_TRUE(all_fourteen) << all_fourteen.error().what();
  EXPECT_EQ(all_fourteen->legacy_thread_id, "old");
  EXPECT_TRUE(all_fourteen->attachments.empty());
  EXPECT_FALSE(all_fourteen->refusal);
  // Every value must be there: a sequence short of the four last ones, or past fourteen, does not read.
  auto first_ten = read_remote_message_json(R"(["k","Ann","s","m",5,"hi",false,["a"],null,"old"])");
  ASSERT_FALSE(first_ten);
  EXPECT_EQ(first_ten.error().what(), std::string("invalid length 10, expected struct RemoteMessage with 14 elements"));
  auto fifteen = read_remote_message_json(R"(["k","Ann","s","m",5,"hi",false,[],null,null,[],null,null,null,1])");
  ASSERT_FALSE(fifteen);
  EXPECT_EQ(fifteen.error().what(), std::string("invalid length 15, expected struct RemoteMessage with 14 elements"));

  auto short_sequence = read_remote_message_json(R"(["k","Ann"])");
  ASSERT_FALSE(short_sequence);
  EXPECT_EQ(short_sequence.error().what(), std::string("invalid length 2, expected struct RemoteMessage with 14 elements"));
  EXPECT_FALSE(read_remote_message_json(object.substr(0, object.size() - 1) + R"(,"media_group":{"expectedCount":1}})"));

  // A time past the signed range is a wrong value, a fraction the wrong type; a negative one reads.
  auto with_stamp = [&](std::string stamp) {
    std::string text = object;
    text.replace(text.find("\"source_timestamp\":5"), 20, "\"source_timestamp\":" + stamp);
    return read_remote_message_json(text);
  };
  EXPECT_EQ(with_stamp("-1").value().source_timestamp, -1);
  auto too_late = with_stamp("9223372036854775808");
  ASSERT_FALSE(too_late);
  EXPECT_EQ(too_late.error().what(), std::string("invalid value: integer `9223372036854775808`, expected i64"));
  auto fraction = with_stamp("1.5");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().what(), std::string("invalid type: floating point `1.5`, expected i64"));
}

TEST(RemoteMessageRecord, TheFirstWrongMemberInDocumentOrderGivesTheErrorBeforeAMissingField) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // A wrong time comes before the missing text and the later wrong name.
      {R"({"conversation_key":"k","source_timestamp":1.5,"display_name":5})",
       "invalid type: floating point `1.5`, expected i64"},
      // A wrong file is found where the list stands, before the missing members.
      {R"({"attachments":[{"providerFileId":"f","filename":"a","kind":"video","source":null}],"text":5})",
       "unknown variant `video`, expected one of `image`, `document`, `audio`, `voice`, `animation`, `unsupported`"},
      {R"({"media_group":{"expectedCount":1},"conversation_key":"k"})", "missing field `id`"},
      // Within an album: a wrong count that stands before the missing id.
      {R"({"media_group":{"expectedCount":-1},"conversation_key":"k"})",
       "invalid value for `expectedCount`: expected u32"},
      // Within a file: its size before its missing source.
      {R"({"attachments":[{"declaredSize":-1,"providerFileId":"f","filename":"a","kind":"image"}]})",
       "invalid type: integer `-1`, expected u64"},
      {R"({"conversation_key":"k","display_name":"Ann"})", "missing field `sender_id`"},
  };
  for (const Case& c : cases) {
    auto read = read_remote_message_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().what(), std::string(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::channels
