#include "app/pdf.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// poppler's object layer walks the Form XObject graph; its C++ interface renders the text.
#include <Catalog.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <XRef.h>
#include <cpp/poppler-document.h>
#include <cpp/poppler-global.h>
#include <cpp/poppler-image.h>
#include <cpp/poppler-page-renderer.h>
#include <cpp/poppler-page.h>

#include "core/text.hpp"
#include "platform/worker_stdio.hpp"

namespace tavrin::app {

LimitedTextSink::LimitedTextSink(Output out, std::optional<uint64_t> preview_limit)
    : out_(std::move(out)), limit_(preview_limit.value_or(kPdfMaxOutputBytes)), preview_(preview_limit.has_value()) {
  buffer_.reserve(kBufferBytes);
}

Status LimitedTextSink::write(std::string_view chunk) {
  const uint64_t room = limit_ - written_;
  if (room >= chunk.size()) {
    TAVRIN_RETURN_IF_ERROR(buffer(chunk));
    written_ += chunk.size();
    return {};
  }
  if (preview_) {
    if (!is_valid_utf8(chunk)) return fail("PDF output is not UTF-8");
    const std::string_view prefix = utf8_prefix(chunk, static_cast<size_t>(room));
    TAVRIN_RETURN_IF_ERROR(buffer(prefix));
    written_ += prefix.size();
  }
  limit_reached_ = true;
  return fail("PDF output limit exceeded");
}

Status LimitedTextSink::buffer(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kBufferBytes) {
    buffer_.append(bytes);
    return {};
  }
  TAVRIN_RETURN_IF_ERROR(flush());
  if (bytes.size() >= kBufferBytes) return out_(bytes);
  buffer_.append(bytes);
  return {};
}

Status LimitedTextSink::flush() {
  if (buffer_.empty()) return {};
  std::string pending;
  pending.swap(buffer_);
  return out_(pending);
}

namespace {

// --- Content streams: just enough of the syntax to find the operands of each "Do" ----------------

bool is_pdf_space(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_pdf_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}
bool is_regular(char c) { return !is_pdf_space(c) && !is_pdf_delimiter(c); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The names that "Do" operations invoke, in content order (an operation whose first operand is not a
// name invokes nothing); nothing when the content does not decode.
std::optional<std::vector<std::string>> invoked_xobject_names(std::string_view s) {
  struct Operand {
    bool is_name = false;
    std::string name;
  };
  std::vector<std::string> names;
  std::vector<Operand> operands;
  std::string nesting;  // '[' and '<' (a dictionary) still open
  size_t i = 0;
  const size_t n = s.size();

  auto push_operand = [&](Operand operand) {
    if (nesting.empty()) operands.push_back(std::move(operand));
  };

  while (i < n) {
    const char c = s[i];
    if (is_pdf_space(c)) {
      ++i;
    } else if (c == '%') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '(') {
      int depth = 1;
      ++i;
      while (i < n && depth > 0) {
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == '(') ++depth;
        if (s[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) return std::nullopt;
      push_operand({});
    } else if (c == '<' && i + 1 < n && s[i + 1] == '<') {
      nesting.push_back('<');
      i += 2;
    } else if (c == '>' && i + 1 < n && s[i + 1] == '>') {
      if (nesting.empty() || nesting.back() != '<') return std::nullopt;
      nesting.pop_back();
      i += 2;
      push_operand({});
    } else if (c == '<') {
      ++i;
      while (i < n && s[i] != '>') {
        if (hex_value(s[i]) < 0 && !is_pdf_space(s[i])) return std::nullopt;
        ++i;
      }
      if (i >= n) return std::nullopt;
      ++i;
      push_operand({});
    } else if (c == '[') {
      nesting.push_back('[');
      ++i;
    } else if (c == ']') {
      if (nesting.empty() || nesting.back() != '[') return std::nullopt;
      nesting.pop_back();
      ++i;
      push_operand({});
    } else if (c == ')' || c == '>') {
      return std::nullopt;
    } else if (c == '{' || c == '}') {
      ++i;
    } else if (c == '/') {
      ++i;
      std::string name;
      while (i < n && is_regular(s[i])) {
        if (s[i] == '#' && i + 2 < n && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
          name.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
          i += 3;
        } else {
          name.push_back(s[i++]);
        }
      }
      push_operand({true, std::move(name)});
    } else {
      const size_t start = i;
      while (i < n && is_regular(s[i])) ++i;
      const std::string_view token = s.substr(start, i - start);
      const bool operand = std::string_view("+-.0123456789").find(token[0]) != std::string_view::npos ||
                           token == "true" || token == "false" || token == "null";
      if (operand || !nesting.empty()) {
        push_operand({});
        continue;
      }
      if (token == "Do" && !operands.empty() && operands.front().is_name) names.push_back(operands.front().name);
      operands.clear();
      if (token == "ID") {
        // Inline image data: binary up to "EI" standing alone.
        ++i;
        for (;;) {
          if (i + 1 >= n) return std::nullopt;
          if (s[i] == 'E' && s[i + 1] == 'I' && is_pdf_space(s[i - 1]) && (i + 2 == n || !is_regular(s[i + 2]))) break;
          ++i;
        }
        i += 2;
      }
    }
  }
  if (!nesting.empty()) return std::nullopt;
  return names;
}

// --- The Form XObject graph ----------------------------------------------------------------------

std::string drain(Stream* stream) {
  std::string bytes;
  stream->reset();
  unsigned char chunk[16384];
  int got = 0;
  while ((got = stream->doGetChars(sizeof chunk, chunk)) > 0) bytes.append(reinterpret_cast<char*>(chunk), got);
  stream->close();
  return bytes;
}

// The decoded content; a filter poppler cannot apply decodes to nothing, and then the raw bytes stand in.
std::string read_stream(Object& stream_object) {
  Stream* stream = stream_object.getStream();
  std::string bytes = drain(stream);
  if (bytes.empty() && stream->getUndecodedStream() != stream) bytes = drain(stream->getUndecodedStream());
  return bytes;
}

class FormGraphCheck {
 public:
  explicit FormGraphCheck(XRef* xref) : xref_(xref) {}

  Status check_page(const Object& page) {
    std::vector<Object> resources;
    const Object& own = page.dictLookupNF("Resources");
    if (own.isDict()) resources.push_back(own.copy());
    if (own.isRef()) {
      Object fetched = xref_->fetch(own.getRef());
      if (fetched.isDict()) resources.push_back(std::move(fetched));
    }
    // Inherited resources, nearest ancestor first; a page tree that loops ends the walk.
    std::vector<Ref> seen;
    Object node = page.dictLookup("Parent");
    if (const Object& parent = page.dictLookupNF("Parent"); parent.isRef()) seen.push_back(parent.getRef());
    while (node.isDict()) {
      Object inherited = node.dictLookup("Resources");
      if (inherited.isDict()) resources.push_back(std::move(inherited));
      const Object& next = node.dictLookupNF("Parent");
      if (!next.isRef() || std::find(seen.begin(), seen.end(), next.getRef()) != seen.end()) break;
      seen.push_back(next.getRef());
      node = xref_->fetch(next.getRef());
    }

    Object contents = page.dictLookup("Contents");
    std::string content;
    if (contents.isStream()) {
      content = read_stream(contents);
    } else if (contents.isArray()) {
      for (int k = 0; k < contents.arrayGetLength(); ++k) {
        Object part = contents.arrayGet(k);
        if (!part.isStream()) continue;
        content += read_stream(part);
        content.push_back('\n');
      }
    } else {
      return {};
    }
    budget_ = kFormXObjectPageBudget;
    active_.clear();
    const auto names = invoked_xobject_names(content);
    return check_form_xobjects(names ? &*names : nullptr, resources, 0);
  }

 private:
  // `names`: what the content invokes, or null when the content does not decode.
  Status check_form_xobjects(const std::vector<std::string>* names, const std::vector<Object>& resources,
                             int depth) {
    if (depth > kFormXObjectMaxDepth) {
      return fail("PDF nests Form XObjects deeper than " + std::to_string(kFormXObjectMaxDepth) + " levels");
    }
    if (names == nullptr) return {};
    for (const std::string& name : *names) {
      std::optional<Ref> target;
      for (const Object& dict : resources) {
        Object xobjects = dict.dictLookup("XObject");
        if (!xobjects.isDict()) continue;
        const Object& entry = xobjects.dictLookupNF(name.c_str());
        if (entry.isRef()) {
          target = entry.getRef();
          break;
        }
      }
      if (!target) continue;
      if (std::find(active_.begin(), active_.end(), *target) != active_.end()) {
        return fail("PDF Form XObject invokes itself");
      }
      Object form = xref_->fetch(*target);
      if (!form.isStream()) continue;
      if (budget_ == 0) return fail("PDF exceeds the Form XObject expansion limit");
      --budget_;

      std::vector<Object> own_resources;
      Object form_resources = form.streamGetDict()->lookup("Resources");
      if (form_resources.isDict()) own_resources.push_back(std::move(form_resources));

      // A form drawn again decodes to the same names: decode each stream once.
      auto cached = decoded_.find(*target);
      if (cached == decoded_.end()) {
        cached = decoded_.emplace(*target, invoked_xobject_names(read_stream(form))).first;
      }
      const std::vector<std::string>* inner = cached->second ? &*cached->second : nullptr;

      active_.push_back(*target);
      Status status = check_form_xobjects(inner, own_resources.empty() ? resources : own_resources, depth + 1);
      active_.pop_back();
      TAVRIN_RETURN_IF_ERROR(status);
    }
    return {};
  }

  XRef* xref_;
  uint32_t budget_ = kFormXObjectPageBudget;
  std::vector<Ref> active_;
  std::map<Ref, std::optional<std::vector<std::string>>> decoded_;
};

// Checks every page in order; a page that cannot be read is skipped.
Status check_document_forms(PDFDoc& doc) {
  FormGraphCheck check(doc.getXRef());
  Catalog* catalog = doc.getCatalog();
  for (int number = 1; number <= doc.getNumPages(); ++number) {
    const Ref* ref = catalog->getPageRef(number);
    if (ref == nullptr) continue;
    Object page = doc.getXRef()->fetch(*ref);
    if (!page.isDict()) continue;
    TAVRIN_RETURN_IF_ERROR(check.check_page(page));
  }
  return {};
}

// The document of the worker's input, checked; or the worker's exit status.
struct CheckedDocument {
  std::vector<char> bytes;
  std::unique_ptr<poppler::document> document;
};

std::variant<CheckedDocument, int> read_checked_document() {
  // The worker answers with its exit status alone: poppler's own complaints about a damaged document
  // would otherwise go to standard error.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  auto input = platform::read_stdin_capped(kPdfMaxInputBytes + 1);
  if (!input) return 70;
  if (input->size() > kPdfMaxInputBytes) return 67;
  CheckedDocument checked{std::vector<char>(input->begin(), input->end()), nullptr};
  // Opening with no password tries the empty one, so a document encrypted only against changes opens.
  checked.document.reset(
      poppler::document::load_from_raw_data(checked.bytes.data(), static_cast<int>(checked.bytes.size())));
  if (!checked.document || checked.document->is_locked()) return 65;
  {
    // The poppler document above keeps the object layer's global state alive for this one.
    PDFDoc objects(new MemStream(checked.bytes.data(), 0, static_cast<Goffset>(checked.bytes.size()), Object(objNull)));
    if (!objects.isOk()) return 65;
    if (!check_document_forms(objects)) return 66;
  }
  return checked;
}

}  // namespace

int pdf_worker_main(std::optional<uint64_t> preview_limit) {
  auto read = read_checked_document();
  if (const int* code = std::get_if<int>(&read)) return *code;
  const std::unique_ptr<poppler::document>& document = std::get<CheckedDocument>(read).document;

  LimitedTextSink sink([](std::string_view bytes) { return platform::write_stdout_all(bytes); }, preview_limit);
  bool parse_failed = false;
  bool output_failed = false;
  for (int index = 0; index < document->pages(); ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) {
      parse_failed = true;
      break;
    }
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // Each page ends in a form feed, as poppler lays the text out.
    if (!sink.write(std::string_view(utf8.data(), utf8.size()))) {
      output_failed = true;
      break;
    }
  }

  if (sink.limit_reached()) {
    if (!sink.flush()) return 70;
    return preview_limit ? 71 : 68;
  }
  if (!parse_failed && !output_failed) return sink.flush() ? 0 : 70;
  return parse_failed ? 65 : 70;
}

int pdf_render_worker_main() {
  constexpr int kWidth = 2550;
  auto read = read_checked_document();
  if (const int* code = std::get_if<int>(&read)) return *code;
  const std::unique_ptr<poppler::document>& document = std::get<CheckedDocument>(read).document;
  if (document->pages() < 1) return 65;
  std::unique_ptr<poppler::page> page(document->create_page(0));
  if (!page) return 65;
  const poppler::rectf box = page->page_rect();
  const double points_wide = std::max(box.width(), 1.0);
  const double points_high = std::max(box.height(), 0.0);
  const double height = std::max(std::round(points_high * kWidth / points_wide), 1.0);
  const std::string header = "P5\n" + std::to_string(kWidth) + " " + std::to_string(static_cast<long long>(height)) + "\n255\n";
  if (height * kWidth + static_cast<double>(header.size()) > static_cast<double>(kPdfMaxOutputBytes)) return 68;
  const int rows = static_cast<int>(height);

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  // The resolutions that draw the page box at exactly kWidth by `rows` pixels.
  const poppler::image image = renderer.render_page(page.get(), kWidth * 72.0 / points_wide,
                                                    rows * 72.0 / std::max(points_high, 1.0), 0, 0, kWidth, rows);
  if (!image.is_valid() || image.width() != kWidth || image.height() != rows ||
      image.format() != poppler::image::format_gray8) {
    return 65;
  }
  std::string out = header;
  out.reserve(header.size() + static_cast<std::size_t>(kWidth) * static_cast<std::size_t>(rows));
  const char* data = image.const_data();
  for (int row = 0; row < rows; ++row) out.append(data + static_cast<std::ptrdiff_t>(row) * image.bytes_per_row(), kWidth);
  return platform::write_stdout_all(out) ? 0 : 70;
}

}  // namespace tavrin::app
