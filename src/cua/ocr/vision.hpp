// What the agent reads beyond the accessibility tree: an application window's text by optical character
// recognition, and the text of files (images by OCR, PDF documents, plain text), optionally only from the
// user's usual folders and the program's staging folders.
//
// Failures are computer-use errors of the agent kind: the Error's code is "agent" and its message the
// bare text, shown to the agent as "agent error: " followed by it (computer_use_error_text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::cua::ocr {

inline constexpr const char* kAgentErrorCode = "agent";
Error agent_error(std::string message);
// "agent error: <message>" for an agent-kind error, else the error's own text.
std::string computer_use_error_text(const Error& error);

// A captured picture: premultiplied ARGB32 pixels (0xAARRGGBB), row after row.
struct OcrImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// The recognizer's language ("eng") when its language data is installed and readable, else why it is
// not. Reads the data afresh each call, so that the answer reflects what is installed now, without
// building a recognizer.
[[nodiscard]] Result<std::string> ocr_language_check();

// The recognised lines, ordered by their top edge in bands of 1.5 % of the image height and within a
// band by their left edge, joined with "\n". Empty when nothing was recognised.
[[nodiscard]] Result<std::string> ocr_image_text(const OcrImage& image);
// The same for an encoded image (JPEG, PNG, GIF, BMP, TIFF, WebP); none when it cannot be decoded.
[[nodiscard]] std::optional<Result<std::string>> ocr_encoded_image_text(std::string_view bytes);

// One recognised line in the engine's order, its box the union of its words' boxes in pixels (all 0 for
// a line without words).
struct OcrTextLine {
  std::string text;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
struct OcrPage {
  int width = 0;
  int height = 0;
  std::vector<OcrTextLine> lines{};
};
// The lines of an encoded image with their boxes; none when it cannot be decoded. Blank lines are left out.
[[nodiscard]] std::optional<Result<OcrPage>> ocr_encoded_image_lines(std::string_view bytes);

// A line the screen-text recogniser found: its text and its box, each a fraction of the picture's width or
// height.
struct RecognizedLine {
  std::string text;
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};
// Recognition of an encoded picture's text by the Time Machine's recogniser, which the capture library
// builds and start-up hands to computer use: a failure gives no lines and is told by the recogniser itself
// (its status cell and one warning per distinct failure).
using ScreenTextRecognizer = std::function<std::vector<RecognizedLine>(std::string_view image_bytes)>;

// The desktop side of reading a window: whether the application runs with a top-level window that has
// an accessibility element, and a capture of that window.
class AppWindowSource {
 public:
  virtual ~AppWindowSource() = default;
  virtual bool has_window_with_element(std::string_view app) = 0;
  virtual std::optional<OcrImage> capture_app_window_image(std::string_view app) = 0;
};

[[nodiscard]] Result<std::string> read_app_window_text(std::string_view app, AppWindowSource& source);

// The user's Desktop, Documents, Downloads and Pictures folders (XDG user folders), then the profile's
// cache folders; each canonical, missing ones left out.
std::vector<std::filesystem::path> user_file_roots(const std::optional<std::filesystem::path>& profile_dir);
// The profile folder's cache/batch, cache/share and cache/tmp, canonical, missing ones left out; none
// without a profile folder.
std::vector<std::filesystem::path> app_cache_search_folders(const std::optional<std::filesystem::path>& profile_dir);

// Credential and secret files: by a folder on the way (.ssh, .gnupg, keyrings, .password-store, .pki, …),
// by the file's name (id_rsa.pub, .env.local, a browser's Login Data, logins.json, key4.db, …), or inside
// Tavrin's own data, configuration and key folders.
bool is_secret_path(const std::filesystem::path& path);
bool is_secret_file_name(std::string_view name);

// How documents become text beyond plain reading.
struct DocumentReaders {
  // The program whose extraction workers parse and draw PDFs; empty: this program.
  std::filesystem::path pdf_worker;
};

// A file's text (a PDF's text layer and the recognised text of its first page, an image's recognised text,
// a text file as UTF-8), cut to 20 000
// characters; with `roots`, only a file inside one of them. Links, devices, FIFOs, secret files and files
// over 25 MiB are refused.
[[nodiscard]] Result<std::string> read_file_text(const std::filesystem::path& path,
                                                 const std::optional<std::vector<std::filesystem::path>>& roots,
                                                 const DocumentReaders& readers = {});

// Both read on the blocking pool.
Task<Result<std::string>> read_file_blocking(std::filesystem::path path);
Task<Result<std::string>> read_allowed_user_file(std::filesystem::path path);

}  // namespace tavrin::cua::ocr
