#include "cua/ocr/vision.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/ocr/textnorm.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"
#include "platform/openmp.hpp"
#include "web/page_workers.hpp"

namespace tavrin::cua::ocr {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kFileCap = 26214400;
constexpr std::uint64_t kPdfPreviewBytes = 80000;

struct PixFree {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};

constexpr const char* kOcrLanguage = "eng";

// One engine per thread: loading the language data is the slow part of a recognition. A failed start is
// not kept: language data installed later is found by the next recognition.
Result<tesseract::TessBaseAPI*> engine() {
  thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
  if (!api) {
    // The setting is this thread's own, so it holds for every recognition its engine makes.
    platform::run_parallel_regions_on_this_thread();
    auto fresh = std::make_unique<tesseract::TessBaseAPI>();
    // Before the start, so that a start retried for every frame writes no lines of the library's own.
    fresh->SetVariable("debug_file", "/dev/null");
    if (fresh->Init(nullptr, kOcrLanguage) == 0) api = std::move(fresh);
  }
  if (!api) return fail(agent_error("OCR is unavailable: the English language data could not be loaded"));
  return api.get();
}

std::vector<OcrTextLine> recognise_lines(tesseract::TessBaseAPI& api) {
  std::vector<OcrTextLine> lines;
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!raw) continue;
        std::string text(raw.get());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (trim_unicode_space(text).empty()) continue;
        // The union of the words' boxes, not the line's own box, which takes in the baseline's slack.
        bool any = false;
        int left = 0, top = 0, right = 0, bottom = 0;
        do {
          int l = 0, t = 0, r = 0, b = 0;
          if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
          if (!any) {
            left = l, top = t, right = r, bottom = b, any = true;
          } else {
            left = std::min(left, l), top = std::min(top, t), right = std::max(right, r), bottom = std::max(bottom, b);
          }
        } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) && it->Next(tesseract::RIL_WORD));
        lines.push_back({std::move(text), left, top, right - left, bottom - top});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
  }
  api.Clear();
  return lines;
}

// The engine holds an image; recognises it and orders the lines.
std::string recognise(tesseract::TessBaseAPI& api, int image_height) {
  struct Line {
    long band;
    int left;
    std::string text;
  };
  std::vector<Line> lines;
  for (auto& line : recognise_lines(api)) {
    while (!line.text.empty() && line.text.back() == ' ') line.text.pop_back();
    double fraction = image_height > 0 ? static_cast<double>(line.top) / image_height : 0;
    lines.push_back({std::lround(fraction / 0.015), line.left, std::move(line.text)});
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return std::tie(a.band, a.left) < std::tie(b.band, b.left); });
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line.text;
  }
  return out;
}

// Empty after trimming Unicode white space, as the text and PDF readings judge it.
bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool looks_like_image(const fs::path& path, std::string_view head) {
  static const char* kExtensions[] = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp"};
  std::string ext = lower_extension(path);
  for (const char* e : kExtensions) {
    if (ext == e) return true;
  }
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  return starts("\xFF\xD8\xFF") || starts("\x89PNG") || starts("GIF8") || starts("BM") ||
         (starts("RIFF") && head.size() >= 13 && head.substr(8, 4) == "WEBP");
}

// By the name's ending, not its extension: a file called ".pdf" is one too.
bool looks_like_pdf(const fs::path& path, std::string_view head) {
  return ascii_lower(path.string()).ends_with(".pdf") || head.substr(0, 4) == "%PDF";
}

// Folders that hold credentials wherever they sit: ssh, cloud and container tools, GnuPG, keychains and
// GNOME keyrings, pass, NSS's certificate store.
constexpr std::string_view kSecretFolders[] = {".ssh",     ".aws",     ".kube",           ".gnupg", ".azure",
                                               ".docker",  "keychains", "keyrings",       ".password-store", ".pki"};
// Browsers' saved passwords (Chromium's Login Data, Firefox's logins.json and key4.db) beside the usual
// key and environment files.
constexpr std::string_view kSecretNames[] = {"id_dsa",    ".npmrc",    ".netrc",      ".pgpass",     "id_ecdsa",
                                             "auth.json", ".htpasswd", "config.yml",  "config.yaml", "login data",
                                             "logins.json", "key4.db"};
constexpr std::string_view kSecretBeginnings[] = {".env", "id_rsa", "id_ed25519", "credentials", "client_secret", "secrets"};
constexpr std::string_view kSecretEndings[] = {".env", "_accesskeys.csv", ".pem", ".key", ".ppk", ".p12", ".pfx", ".keystore"};

// What of Tavrin's own folders the assistant shares with the user: a profile's staging folders
// (cache/batch, cache/share, cache/tmp) and the computer tools' window captures (data/computer-use).
bool shared_own_file(const fs::path& relative) {
  std::string previous;
  for (const auto& component : relative) {
    const std::string name = component.string();
    if (previous == "cache" && (name == "batch" || name == "share" || name == "tmp")) return true;
    if (previous == "data" && name == "computer-use") return true;
    previous = name;
  }
  return false;
}

// Tavrin's own data, configuration and keys.
std::vector<fs::path> own_roots() {
  std::vector<fs::path> roots;
  // A folder kept elsewhere through a link (a dotfiles setup) is judged where it leads too: the files are
  // judged on their final paths.
  const auto add = [&roots](Result<fs::path> root) {
    if (!root) return;
    roots.push_back(root->lexically_normal());
    std::error_code ec;
    if (fs::path real = fs::canonical(*root, ec); !ec && real != roots.back()) roots.push_back(std::move(real));
  };
  add(platform::app_data_root());
  add(platform::app_config_dir());
  if (auto config = platform::xdg_config_home()) add(*config / "tavrin-protection");
  if (auto home = platform::home_dir()) add(*home / ".tavrin");
  return roots;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing separator of a root given as "folder/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A folder of ~/.config/user-dirs.dirs ("XDG_DESKTOP_DIR="$HOME/Desktop""), else $HOME/<fallback>.
std::optional<fs::path> xdg_user_dir(std::string_view key, std::string_view fallback) {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  auto config = platform::xdg_config_home();
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(std::string(key) + "=", 0) != 0) continue;
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) return *home / fs::path(value.substr(5)).relative_path();
      if (!value.empty() && value.front() == '/') return fs::path(value);
    }
  }
  return *home / fallback;
}

void add_canonical(std::vector<fs::path>& roots, const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::error_code ec;
  fs::path canonical = fs::canonical(*folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return;
  roots.push_back(std::move(canonical));
}

Task<Result<std::string>> read_on_blocking_pool(fs::path path, std::optional<std::vector<fs::path>> roots) {
  auto work = [path, roots] { return read_file_text(path, roots); };
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(agent_error(std::string("file reader failed: ") + e.what()));
  }
}

}  // namespace

Error agent_error(std::string message) { return Error(std::move(message), kAgentErrorCode); }

std::string computer_use_error_text(const Error& error) {
  if (error.code() == kAgentErrorCode) return "agent error: " + error.what();
  return error.what();
}

Result<std::string> ocr_image_text(const OcrImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.argb.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return std::string();
  }
  TAVRIN_ASSIGN_OR_RETURN(tesseract::TessBaseAPI * api, engine());
  std::vector<unsigned char> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
    std::uint32_t p = image.argb[i];
    rgb[i * 3] = static_cast<unsigned char>(p >> 16);
    rgb[i * 3 + 1] = static_cast<unsigned char>(p >> 8);
    rgb[i * 3 + 2] = static_cast<unsigned char>(p);
  }
  api->SetImage(rgb.data(), image.width, image.height, 3, image.width * 3);
  api->SetSourceResolution(96);
  return recognise(*api, image.height);
}

std::optional<Result<std::string>> ocr_encoded_image_text(std::string_view bytes) {
  // An undecodable file is an answer here, not a message for standard error.
  static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), true);
  (void)quiet;
  std::unique_ptr<PIX, PixFree> pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
  if (!pix) return std::nullopt;
  auto api = engine();
  if (!api) return Result<std::string>(std::unexpected(api.error()));
  (*api)->SetImage(pix.get());
  if (pixGetXRes(pix.get()) < 70) (*api)->SetSourceResolution(96);
  return Result<std::string>(recognise(**api, static_cast<int>(pixGetHeight(pix.get()))));
}

std::optional<Result<OcrPage>> ocr_encoded_image_lines(std::string_view bytes) {
  static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), true);
  (void)quiet;
  std::unique_ptr<PIX, PixFree> pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
  if (!pix) return std::nullopt;
  OcrPage page{.width = static_cast<int>(pixGetWidth(pix.get())), .height = static_cast<int>(pixGetHeight(pix.get()))};
  if (page.width < 1 || page.height < 1) return Result<OcrPage>(std::move(page));
  auto api = engine();
  if (!api) return Result<OcrPage>(std::unexpected(api.error()));
  (*api)->SetImage(pix.get());
  if (pixGetXRes(pix.get()) < 70) (*api)->SetSourceResolution(96);
  page.lines = recognise_lines(**api);
  return Result<OcrPage>(std::move(page));
}

Result<std::string> read_app_window_text(std::string_view app, AppWindowSource& source) {
  std::string name(app);
  if (!source.has_window_with_element(app)) return fail(agent_error("no visible window for app '" + name + "' to read"));
  auto image = source.capture_app_window_image(app);
  if (!image) return fail(agent_error("could not capture the '" + name + "' window"));
  TAVRIN_ASSIGN_OR_RETURN(std::string text, ocr_image_text(*image));
  if (blank(text)) {
    return fail(agent_error("OCR found no text in the '" + name +
                            "' window (Tesseract OCR reads English text only)"));
  }
  return truncate_long_text(std::move(text));
}

std::vector<fs::path> user_file_roots(const std::optional<fs::path>& profile_dir) {
  std::vector<fs::path> roots;
  std::optional<fs::path> home;
  if (auto dir = platform::home_dir()) {
    std::error_code ec;
    if (fs::path canonical = fs::canonical(*dir, ec); !ec) home = std::move(canonical);
  }
  for (auto [key, fallback] : {std::pair{"XDG_DESKTOP_DIR", "Desktop"}, {"XDG_DOCUMENTS_DIR", "Documents"},
                               {"XDG_DOWNLOAD_DIR", "Downloads"}, {"XDG_PICTURES_DIR", "Pictures"}}) {
    std::vector<fs::path> found;
    add_canonical(found, xdg_user_dir(key, fallback));
    // user-dirs.dirs switches a folder off by pointing it at the home folder; that, or anything holding
    // the home folder, would open every file of the home to the reader.
    if (found.empty() || (home && inside(*home, found.front()))) continue;
    roots.push_back(std::move(found.front()));
  }
  for (fs::path& folder : app_cache_search_folders(profile_dir)) roots.push_back(std::move(folder));
  return roots;
}

std::vector<fs::path> app_cache_search_folders(const std::optional<fs::path>& profile_dir) {
  std::vector<fs::path> folders;
  if (profile_dir) {
    for (const char* staging : {"batch", "share", "tmp"}) add_canonical(folders, *profile_dir / "cache" / staging);
  }
  return folders;
}

bool is_secret_file_name(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string lower = ascii_lower(name);
  for (std::string_view exact : kSecretNames) {
    if (lower == exact) return true;
  }
  for (std::string_view beginning : kSecretBeginnings) {
    if (lower.starts_with(beginning)) return true;
  }
  for (std::string_view ending : kSecretEndings) {
    if (lower.ends_with(ending)) return true;
  }
  return false;
}

bool is_secret_path(const fs::path& path) {
  for (const auto& component : path) {
    const std::string name = component.string();
    if (!is_valid_utf8(name)) continue;
    const std::string lower = ascii_lower(name);
    for (std::string_view folder : kSecretFolders) {
      if (lower == folder) return true;
    }
  }
  const fs::path normal = path.lexically_normal();
  for (const fs::path& root : own_roots()) {
    if (!root.empty() && root != root.root_path() && inside(normal, root) && !shared_own_file(normal.lexically_relative(root))) {
      return true;
    }
  }
  const std::string name = path.filename().string();
  return !name.empty() && is_secret_file_name(lossy_utf8(name));
}

Result<std::string> read_file_text(const fs::path& path, const std::optional<std::vector<fs::path>>& roots,
                                   const DocumentReaders& readers) {
  const std::string shown = path.string();
  const auto refuse = [](std::string message) { return fail(agent_error(std::move(message))); };
  // Regular files only, opened without waiting (a FIFO put in the file's place must not hang the reader);
  // where a link leads is judged on the final path.
  auto fd = database::storage::open_regular_file(path);
  if (!fd) return refuse("could not access '" + shown + "': " + fd.error().what());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return refuse("could not stat '" + shown + "': " + std::strerror(errno));
  auto final_path = database::storage::resolve_final_path(fd->get());
  if (!final_path) return refuse("could not resolve opened file '" + shown + "': " + final_path.error().what());
  if (is_secret_path(*final_path)) {
    return refuse("reading '" + shown + "' is not allowed \u2014 it looks like a credential or secret file");
  }
  if (roots && std::none_of(roots->begin(), roots->end(), [&](const fs::path& root) { return inside(*final_path, root); })) {
    return refuse("'" + shown +
                  "' is outside the folders the assistant may read (Desktop, Documents, Downloads, Pictures, or CUA "
                  "staging)");
  }
  const std::string too_large = "'" + shown + "' is too large to read (cap is 25 MB)";
  if (static_cast<std::uintmax_t>(st.st_size) > kFileCap) return refuse(too_large);
  auto read = database::storage::read_file_with_limit(fd->get(), kFileCap);
  if (!read) {
    if (read.error().code() == "invalid_data") return refuse(too_large);
    return refuse("could not read file '" + shown + "': " + read.error().what());
  }
  const std::string bytes(read->begin(), read->end());
  const std::string_view head = std::string_view(bytes).substr(0, 16);
  if (looks_like_pdf(path, head)) {
    // Parsed and drawn by the extraction workers, never in this process. Both are always tried: a long
    // text layer may still leave out what only a scan of the page shows.
    std::optional<std::string> layer;
    std::optional<std::string> page;
    auto executable = readers.pdf_worker.empty() ? web::page_worker_executable() : Result<fs::path>(readers.pdf_worker);
    if (executable) {
      if (auto preview = web::extract_pdf_text(*executable, bytes, true, kPdfPreviewBytes)) {
        std::string text(trim_unicode_space(preview->text));
        if (!text.empty()) layer = preview->truncated ? text + "\n\u2026[truncated]" : text;
      }
      if (auto image = web::render_pdf_first_page(*executable, bytes)) {
        if (auto recognised = ocr_encoded_image_text(*image); recognised && *recognised) {
          std::string text(trim_unicode_space(**recognised));
          if (!text.empty()) page = std::move(text);
        }
      }
    }
    if (!layer && !page) return refuse("'" + shown + "' is a PDF with no readable text");
    if (layer && page) {
      return truncate_long_text("[Embedded text layer]\n" + *layer + "\n\n[OCR of the rendered page]\n" + *page);
    }
    return truncate_long_text(layer ? std::move(*layer) : std::move(*page));
  }
  if (looks_like_image(path, head)) {
    auto text = ocr_encoded_image_text(bytes);
    if (!text) return refuse("'" + shown + "' is not a readable image");
    if (!*text) return std::move(*text);
    if (blank(**text)) return refuse("OCR found no text in '" + shown + "'");
    return truncate_long_text(std::move(**text));
  }
  if (std::string_view(bytes).substr(0, 8192).find('\0') != std::string_view::npos) {
    return refuse("'" + shown + "' is an unsupported binary file type (not a PDF, image, or text file)");
  }
  // A broken or cut character becomes one U+FFFD, not one per byte.
  std::string text = lossy_utf8(bytes);
  if (trim_unicode_space(text).empty()) return refuse("'" + shown + "' has no readable text");
  return truncate_long_text(std::move(text));
}

Task<Result<std::string>> read_file_blocking(fs::path path) {
  Task<Result<std::string>> read = read_on_blocking_pool(std::move(path), std::nullopt);
  co_return co_await std::move(read);
}

Task<Result<std::string>> read_allowed_user_file(fs::path path) {
  std::optional<fs::path> profile;
  if (auto dir = platform::current_profile_dir()) profile = *dir;
  Task<Result<std::string>> read = read_on_blocking_pool(std::move(path), user_file_roots(profile));
  co_return co_await std::move(read);
}

Result<std::string> ocr_language_check() {
  // Only the language data's own index and settings are read: that finds missing, truncated or foreign
  // files, while the recognition model (some 14 MB of heap) and its word lists are not built. A full
  // start would leave the word lists in the library's process-wide cache, and every status report would
  // pay for a model that nothing uses.
  const std::vector<std::string> names{"tessedit_init_config_only"};
  const std::vector<std::string> values{"1"};
  tesseract::TessBaseAPI api;
  const bool loaded = api.Init(nullptr, kOcrLanguage, tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) == 0;
  api.End();
  // The status report's check: it says what to install, as the capture's own warning line does.
  if (!loaded) {
    return fail(agent_error(
        "OCR is unavailable: the English language data could not be loaded (install Debian's tesseract-ocr-eng)"));
  }
  return std::string(kOcrLanguage);
}

}  // namespace tavrin::cua::ocr
