// The names a saved attachment gets in its thread's folder.
#include <gtest/gtest.h>

#include <string>

#include "chat/attachments.hpp"

namespace tavrin::chat {
namespace {

TEST(AttachmentNames, IdAndExtensionKeepOnlyLettersDigitsAndHyphens) {
  struct Case {
    const char* id;
    const char* filename;
    const char* stored;
  };
  const Case cases[] = {
      {"a1b2", "Report.PDF", "a1b2.PDF"},
      {"x y", "notes.tar.gz", "x_y.gz"},
      {"n", "README", "n.bin"},
      {"n", ".env", "n.bin"},
      {"n", "photo.", "n.bin"},
      {"n", "a.jp g", "n.jp_g"},
      {"n", "dir.v2/notes", "n.bin"},
      {"n", "dir/.hidden.txt", "n.txt"},
      {"n", "dir/notes.txt/", "n.txt"},
      {"n", "notes.txt/./", "n.txt"},
      {"n", "notes.txt/..", "n.bin"},
      {"n", "./", "n.bin"},
      {"n", "/", "n.bin"},
      {"n", "a.t\xC3\xA9x", "n.t_x"},
      {"n", "a.\xFF", "n.bin"},
      {"", "a.txt", "thread.txt"},
      {"chat/42:\xC3\xA9", "a.txt", "chat_42__.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_attachment_name(c.id, c.filename), c.stored) << c.id << " " << c.filename;
  EXPECT_EQ(sanitize_thread_id("chat/42:\xC3\xA9"), "chat_42__");
  EXPECT_EQ(sanitize_thread_id(""), "thread");
}

}  // namespace
}  // namespace tavrin::chat
