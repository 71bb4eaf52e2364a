// A conversation's transcript projected into a turn's agent input: which messages take part, how saved
// attachments show, the prompt's text limit, the excerpt shares, and how history is dropped and
// excerpts shrunk to stay within the runtime's input limit.
#include "channels/conversations/context.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

json text_message(std::string id, std::string role, std::string text, json metadata = nullptr) {
  json message = {{"id", std::move(id)}, {"role", std::move(role)}, {"parts", json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
  if (!metadata.is_null()) message["metadata"] = std::move(metadata);
  return message;
}
json attachment(json data) { return {{"type", "data-channel-attachment"}, {"data", std::move(data)}}; }
json ready(std::string filename, std::string kind, json extra = json::object()) {
  json data = {{"filename", std::move(filename)}, {"kind", std::move(kind)}, {"status", "ready"}};
  data.update(extra);
  return attachment(std::move(data));
}
json with_parts(json message, std::initializer_list<json> parts) {
  for (const json& part : parts) message["parts"].push_back(part);
  return message;
}

ProjectedContext project(const std::vector<json>& transcript, bool forced = false, std::string prompt = "p") {
  auto projected = project_channel_context(transcript, prompt, forced);
  EXPECT_TRUE(projected) << projected.error().what();
  return projected ? *projected : ProjectedContext{};
}
std::string failure(const std::vector<json>& transcript, std::string prompt = "p") {
  auto projected = project_channel_context(transcript, prompt, false);
  return projected ? std::string("(projected)") : projected.error().message();
}

TEST(ChannelContext, OnlyUserAndAssistantMessagesUpToThePromptTakePart) {
  const std::vector<json> transcript = {
      text_message("s", "system", "be nice"),
      {{"id", "np"}, {"role", "user"}},
      text_message("x", "user", "hidden", {{"excludeFromContext", true}}),
      text_message("k", "user", "kept", {{"excludeFromContext", "yes"}}),
      text_message("e", "assistant", ""),
      text_message("a", "assistant", "answer", {{"excludeFromContext", false}}),
      text_message("p", "user", "now"),
      text_message("later", "assistant", "after the prompt"),
  };
  const ProjectedContext context = project(transcript);
  EXPECT_EQ(context.messages, json::parse(R"([{"role":"user","content":"kept"},{"role":"assistant","content":"answer"},
                                              {"role":"user","content":"now"}])"));
  EXPECT_FALSE(context.omitted);

  // The note on a text and on a part list.
  const ProjectedContext forced = project({text_message("p", "user", "hi")}, true);
  EXPECT_TRUE(forced.omitted);
  EXPECT_EQ(forced.messages[0]["content"], std::string(kOmissionNote) + "\n\nhi");
  const ProjectedContext forced_parts =
      project({with_parts(text_message("p", "user", ""), {ready("a.ogg", "noSpeech")})}, true);
  EXPECT_EQ(forced_parts.messages[0]["content"][0], json({{"type", "text"}, {"text", kOmissionNote}}));

  struct Case {
    std::vector<json> transcript;
    std::string error;
  };
  const Case failures[] = {
      {{text_message("q", "user", "x")}, "The accepted prompt is missing from conversation history"},
      {{text_message("p", "assistant", "x")}, "Conversation context does not end at its prompt"},
      {{text_message("p", "user", "")}, "The prompt is empty"},
      {{text_message("p", "user", std::string(8193, 'a'))}, "The prompt exceeds the 8 KB text limit. Shorten it and try again."},
      {{with_parts(text_message("p", "user", "x"), {attachment({{"filename", "a"}, {"status", "ready"}})})},
       "The saved attachment metadata is invalid"},
      {{with_parts(text_message("p", "user", "x"), {ready("a.pdf", "file")})},
       "The prepared file has no local path. Please send it again in this conversation."},
      {{with_parts(text_message("p", "user", "x"), {ready("a.png", "image")})}, "The prepared image has no local path"},
      {{with_parts(text_message("p", "user", "x"), {ready("a.mov", "video")})}, "The prepared attachment kind is unsupported"},
      {{with_parts(text_message("p", "user", "x"), {ready("gone.png", "image", {{"path", "/nonexistent/gone.png"}})})},
       "Could not read attached image gone.png. Please send the file again in this conversation."},
  };
  for (const Case& c : failures) EXPECT_EQ(failure(c.transcript), c.error) << c.transcript.back().dump();
  // The limit is the prompt's alone.
  EXPECT_EQ(project({text_message("o", "user", std::string(8193, 'a')), text_message("p", "user", std::string(8192, 'b'))})
                .messages.size(),
            2u);
}

// Files the runtime input's notes can name.
class ChannelContextFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name) {
    const std::string path = (folder.path() / name).string();
    std::ofstream(path) << name;
    return path;
  }
  test::TempDir folder;
};

TEST_F(ChannelContextFiles, AttachmentsShowAsFilesImagesExcerptsAndNotes) {
  const std::string image = (folder.path() / "a.png").string();
  std::ofstream(image) << "png";
  const std::string link = (folder.path() / "link.png").string();
  std::filesystem::create_symlink(image, link);

  // A blank prompt with a ready file and its excerpt, an image, a failed file and a silent voice note.
  const json prompt = with_parts(text_message("p", "user", "  "),
                                 {ready("doc.pdf", "file", {{"path", file("doc.pdf")}, {"extractedText", "pdf words"}}),
                                  ready("a.png", "image", {{"path", image}}),
                                  attachment({{"filename", "big.zip"}, {"kind", "file"}, {"status", "failed"}, {"error", "too large"}}),
                                  ready("v.ogg", "noSpeech")});
  const json content = project({prompt}).messages[0]["content"];
  ASSERT_EQ(content.size(), 6u) << content.dump(1);
  EXPECT_EQ(content[0]["text"], "Please review the attached file(s).");
  EXPECT_EQ(content[1]["text"], "[Partial attachment excerpt: \"doc.pdf\"]\npdf words");
  EXPECT_EQ(content[2], json({{"type", "localFile"}, {"path", file("doc.pdf")}, {"filename", "doc.pdf"}, {"excerpt", "partial"}}));
  EXPECT_EQ(content[3], json({{"type", "localImage"}, {"path", image}}));
  EXPECT_EQ(content[4]["text"],
            "[Unavailable attachment: \"big.zip\"] too large Do not claim to have read this file. Answer only what the "
            "available input supports; if the request depends on this file, ask for it to be sent again.");
  EXPECT_EQ(content[5]["text"], "[Audio attachment: \"v.ogg\"; no speech was detected. Do not invent a transcript.]");

  // Nothing usable: the note follows the text part; the album note after it.
  const json unusable = with_parts(text_message("p", "user", "what is this", {{"channelAlbumFollowOn", true}}),
                                   {ready("v.ogg", "noSpeech")});
  const json notes = project({unusable}).messages[0]["content"];
  EXPECT_EQ(notes[0]["text"], "what is this");
  EXPECT_TRUE(notes[1]["text"].get<std::string>().starts_with("[This message has no usable attachment content."));
  EXPECT_TRUE(notes[2]["text"].get<std::string>().starts_with("[Additional album files arrived"));
  EXPECT_TRUE(has_no_usable_attachment(unusable));
  EXPECT_FALSE(has_no_usable_attachment(prompt));
  EXPECT_FALSE(has_no_usable_attachment(text_message("p", "user", "x")));
  // A ready entry that names no kind carries nothing the agent could use.
  EXPECT_TRUE(has_no_usable_attachment(
      with_parts(text_message("p", "user", ""), {attachment({{"filename", "x.bin"}, {"status", "ready"}})})));

  // Earlier messages: images become a note, files a reference, a pathless file only its excerpt.
  const json earlier = with_parts(text_message("e", "user", "before"),
                                  {ready("a.png", "image", {{"path", "/gone.png"}}), ready("b.txt", "file", {{"extractedText", "bee"}}),
                                   ready("c.txt", "file", {{"path", "/files/c.txt"}})});
  const json earlier_content = project({earlier, text_message("p", "user", "now")}).messages[0]["content"];
  ASSERT_EQ(earlier_content.size(), 4u) << earlier_content.dump(1);
  EXPECT_EQ(earlier_content[1]["text"],
            "[Earlier image attachment: \"a.png\"; image pixels are not included in this recovery context.]");
  EXPECT_EQ(earlier_content[2]["text"], "[Partial attachment excerpt: \"b.txt\"]\nbee");
  EXPECT_EQ(earlier_content[3]["text"],
            "[Earlier attachment: \"c.txt\"]\nOriginal local file: \"/files/c.txt\". Availability and tool access are not guaranteed.");

  // A link is not a file of its own; an animation shows its frames after its note.
  EXPECT_EQ(failure({with_parts(text_message("p", "user", "x"), {ready("l.png", "image", {{"path", link}})})}),
            "Could not read attached image l.png. Please send the file again in this conversation.");
  const json frames = project({with_parts(text_message("p", "user", "x"),
                                          {ready("c.gif", "animation", {{"imagePaths", {image, image}}})})})
                          .messages[0]["content"];
  EXPECT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1]["text"], "[Animation: \"c.gif\"] These are selected frames; changes between frames may be missing.");
}

TEST_F(ChannelContextFiles, ExcerptsShareTheBudgetAndShrinkUntilTheInputFits) {
  // Two excerpts share 12,000 bytes; a third attachment without text takes no share. "é" at the cut
  // point goes whole.
  const std::string long_text = std::string(5999, 'a') + "é" + std::string(8000, 'b');
  const json prompt = with_parts(text_message("p", "user", "read"),
                                 {ready("a.txt", "file", {{"path", file("a")}, {"extractedText", long_text}}),
                                  ready("b.txt", "file", {{"path", file("b")}, {"extractedText", long_text}}),
                                  ready("c.txt", "file", {{"path", file("c")}})});
  const json content = project({prompt}).messages[0]["content"];
  const std::string header = "[Partial attachment excerpt: \"a.txt\"]\n";
  EXPECT_EQ(content[1]["text"], header + std::string(5999, 'a'));

  // Beside twenty unavailable files the 6,000-byte shares do not fit; halved once, they do.
  const std::string transcript(30'000, 't');
  json audio = with_parts(text_message("p", "user", "listen"),
                          {ready("v.ogg", "audio", {{"extractedText", transcript}}),
                           ready("d.txt", "file", {{"path", file("d")}, {"extractedText", transcript}})});
  for (int i = 0; i < 20; ++i) {
    audio["parts"].push_back(attachment({{"filename", "f" + std::to_string(i)}, {"kind", "file"}, {"status", "failed"},
                                         {"error", std::string(600, 'x')}}));
  }
  const json shrunk = project({audio}).messages[0]["content"];
  ASSERT_EQ(shrunk.size(), 24u) << shrunk.dump(1);
  EXPECT_EQ(shrunk[1]["text"], "[Audio transcript: \"v.ogg\"]\n" + std::string(3000, 't'));
  EXPECT_EQ(shrunk[3]["excerpt"], "partial");
  EXPECT_EQ(shrunk[4]["text"].get<std::string>().find(std::string(513, 'x')), std::string::npos) << "reasons cut to 512 bytes";

  // Sixty unavailable files cannot fit at any budget.
  json crowded = text_message("p", "user", "all of these");
  for (int i = 0; i < 60; ++i) {
    crowded["parts"].push_back(attachment({{"filename", "f" + std::to_string(i)}, {"kind", "file"}, {"status", "failed"},
                                           {"error", std::string(512, 'x')}}));
  }
  EXPECT_EQ(failure({crowded}),
            "The attachment references exceed the conversation input limit. Send fewer files in this conversation.");
}

TEST(ChannelContext, HistoryIsDroppedFromTheFrontAtUserMessages) {
  const std::string big(7'000, 'h');
  const std::vector<json> transcript = {
      text_message("u1", "user", big),      text_message("a1", "assistant", big), text_message("u2", "user", big),
      text_message("a2", "assistant", "ok"), text_message("a3", "assistant", big), text_message("p", "user", "latest"),
  };
  const ProjectedContext context = project(transcript);
  EXPECT_TRUE(context.omitted);
  // u1 and a1 do not fit beside the rest; the window starts at u2, never at an assistant message.
  ASSERT_EQ(context.messages.size(), 4u) << context.messages.dump();
  EXPECT_EQ(context.messages[0]["content"], std::string(kOmissionNote) + "\n\n" + big);
  EXPECT_EQ(context.messages[3]["content"], "latest");

  // Only assistant messages before the prompt: the prompt alone, with the note.
  const ProjectedContext lone = project({text_message("a", "assistant", big), text_message("p", "user", "q")});
  EXPECT_EQ(lone.messages.size(), 1u);
  EXPECT_TRUE(lone.omitted);
}

}  // namespace
}  // namespace tavrin::channels
