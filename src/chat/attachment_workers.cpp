#include "chat/attachment_workers.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "chat/attachment_policy.hpp"
#include "chat/media/media_worker.hpp"
#include "core/text.hpp"
#include "platform/worker_stdio.hpp"

namespace tavrin::chat {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A zip reader over the bytes that takes the entries from the central directory, in its order.
ArchivePtr open_zip(std::string_view content) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  if (!reader) return reader;
  if (archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), content.data(), content.size()) != ARCHIVE_OK) {
    reader.reset();
  }
  return reader;
}

void append_collapsed(std::string& document, const std::string& entry_text) {
  std::string collapsed;
  size_t i = 0;
  while (i < entry_text.size()) {
    size_t length = 1;
    auto c = decode_utf8_at(entry_text, i, length);
    if (c && is_unicode_white_space(*c)) {
      i += length;
      continue;
    }
    size_t end = i;
    while (end < entry_text.size()) {
      size_t l = 1;
      auto d = decode_utf8_at(entry_text, end, l);
      if (d && is_unicode_white_space(*d)) break;
      end += l;
    }
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(entry_text, i, end - i);
    i = end;
  }
  if (collapsed.empty()) return;
  if (!document.empty()) document += "\n\n";
  document += collapsed;
}

}  // namespace

std::string office_xml_to_text(std::string_view xml) {
  std::string out;
  size_t i = 0;
  auto ends_in_space = [&out] {
    if (out.empty()) return true;
    const char last = out.back();
    return last == ' ' || last == '\t' || last == '\n' || last == '\r';
  };
  while (i < xml.size()) {
    const char c = xml[i];
    if (c == '<') {
      if (!ends_in_space()) out += ' ';
      const size_t close = xml.find('>', i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (c == '&') {
      const size_t semi = xml.find(';', i + 1);
      const std::string_view name =
          semi == std::string_view::npos ? xml.substr(i + 1) : xml.substr(i + 1, semi - i - 1);
      if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "amp") out += '&';
      else if (name == "quot") out += '"';
      else if (name == "apos") out += '\'';
      else out += ' ';
      if (semi == std::string_view::npos) break;
      i = semi + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::variant<std::string, int> extract_office_xml_text(std::string_view content, std::string_view part) {
  if (content.size() > kOfficeWorkerMaxInputBytes) return 67;
  const uint64_t max_text = builtin_attachment_policy().max_text_bytes;

  // The whole directory is read before any text: an entry that needs a password makes the archive
  // unreadable wherever it sits (also past the point where the text would stop), and only a readable
  // archive has its entries counted.
  {
    ArchivePtr counter = open_zip(content);
    if (!counter) return 65;
    uint64_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(counter.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN || archive_entry_is_encrypted(entry)) return 65;
      ++entries;
    }
    if (entries > kOfficeMaxEntries) return 71;
  }

  ArchivePtr reader = open_zip(content);
  if (!reader) return 65;
  uint64_t budget = kOfficeMaxTotalXmlBytes;
  std::string document;
  archive_entry* entry = nullptr;
  std::string buffer;
  for (;;) {
    if (document.size() > max_text) break;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return 65;
    if (archive_entry_is_encrypted(entry)) return 65;
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) continue;
    const std::string_view name(raw_name);
    if (!name.starts_with(part) || !name.ends_with(".xml")) continue;
    if (archive_entry_size_is_set(entry)) {
      const auto declared = static_cast<uint64_t>(archive_entry_size(entry));
      if (declared > kOfficeMaxEntryBytes) return 72;
      if (declared > budget) return 73;
    }
    const uint64_t cap = std::min<uint64_t>(kOfficeMaxEntryBytes + 1, budget + 1);
    buffer.clear();
    char chunk[65536];
    for (;;) {
      const uint64_t room = cap - buffer.size();
      if (room == 0) break;
      const la_ssize_t n = archive_read_data(reader.get(), chunk, std::min<uint64_t>(sizeof chunk, room));
      if (n < 0) return 65;
      if (n == 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (buffer.size() > kOfficeMaxEntryBytes) return 72;
    if (buffer.size() > budget) return 73;
    budget -= buffer.size();
    if (!is_valid_utf8(buffer)) return 65;
    append_collapsed(document, office_xml_to_text(buffer));
  }
  return truncate_to_max_text_bytes(document);
}

std::optional<int> office_worker_main(const std::string& entry) {
  auto input = platform::read_stdin_capped(kOfficeWorkerMaxInputBytes + 1);
  if (!input) return 70;
  if (input->size() > kOfficeWorkerMaxInputBytes) return 67;
  auto text = extract_office_xml_text(*input, entry);
  if (const int* code = std::get_if<int>(&text)) return *code;
  if (!platform::write_stdout_all(std::get<std::string>(text))) return 70;
  return std::nullopt;
}

std::optional<int> media_worker_main(const std::string& extension) { return media::run_media_worker(extension); }

}  // namespace tavrin::chat
