// Test inputs of the attachment workers: the committed fixtures (small files made with ffmpeg and
// hand-built Office zips) and hostile files built on the spot.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::chat::test {

inline std::string fixture(const std::string& name) {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const std::filesystem::path root =
      source ? std::filesystem::path(source) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tests" / "chat" / "fixtures" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
inline void put_be(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A PCM WAV file of 16-bit frames, `channels` values per frame.
inline std::string wav_file(uint32_t rate, uint16_t channels, const std::vector<int16_t>& values) {
  std::string wav = "RIFF";
  put_le(wav, 36 + values.size() * 2, 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);
  put_le(wav, channels, 2);
  put_le(wav, rate, 4);
  put_le(wav, static_cast<uint64_t>(rate) * channels * 2, 4);
  put_le(wav, channels * 2u, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, values.size() * 2, 4);
  for (int16_t v : values) put_le(wav, static_cast<uint16_t>(v), 2);
  return wav;
}

// The 16-bit samples of a WAV file this system wrote (44-byte header).
inline std::vector<int16_t> wav_samples(const std::string& wav) {
  std::vector<int16_t> out;
  for (size_t at = 44; at + 1 < wav.size(); at += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | (static_cast<uint8_t>(wav[at + 1]) << 8)));
  }
  return out;
}

// A PNG signature and header chunk naming the dimensions, and nothing after it.
inline std::string png_header(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_be(png, 13, 4);
  png += "IHDR";
  put_be(png, width, 4);
  put_be(png, height, 4);
  png += std::string("\x08\x02\x00\x00\x00", 5);
  put_be(png, 0, 4);  // the CRC is not what is tested
  return png;
}

// A GIF header with a logical screen of the given size and a two-colour table, no frames.
inline std::string gif_header(uint16_t width, uint16_t height) {
  std::string gif = "GIF89a";
  put_le(gif, width, 2);
  put_le(gif, height, 2);
  gif += std::string("\x80\x00\x00", 3);
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);
  return gif;
}

// A zip archive (deflated entries) of the given names and contents, in that order.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  size_t capacity = 1 << 20;
  for (const auto& [name, data] : entries) capacity += name.size() * 2 + 256 + data.size() / 64;
  std::string buffer(capacity, '\0');
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_set_options(writer, "zip:compression=deflate");
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  buffer.resize(used);
  return buffer;
}

// The bytes with the 32-bit big-endian word at the first occurrence of `marker` + `offset` replaced.
inline std::string patch_be32(std::string bytes, const std::string& marker, size_t offset, uint32_t value) {
  const size_t at = bytes.find(marker);
  if (at == std::string::npos) return bytes;
  std::string word;
  put_be(word, value, 4);
  bytes.replace(at + offset, 4, word);
  return bytes;
}

// The Ogg file with every page moved to logical stream `serial`, page checksums recomputed.
inline std::string ogg_with_serial(std::string ogg, uint32_t serial) {
  auto crc_of = [](const std::string& page) {
    uint32_t crc = 0;
    for (unsigned char byte : page) {
      crc ^= static_cast<uint32_t>(byte) << 24;
      for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
  };
  size_t at = ogg.find("OggS");
  while (at != std::string::npos && at + 27 <= ogg.size()) {
    const size_t segments = static_cast<uint8_t>(ogg[at + 26]);
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += static_cast<uint8_t>(ogg[at + 27 + i]);
    for (int i = 0; i < 4; ++i) ogg[at + 14 + i] = static_cast<char>((serial >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) ogg[at + 22 + i] = 0;
    const uint32_t crc = crc_of(ogg.substr(at, length));
    for (int i = 0; i < 4; ++i) ogg[at + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    at = ogg.find("OggS", at + length);
  }
  return ogg;
}

// A one-page PDF whose page shows `literal` in Helvetica (nothing at all when it is empty).
inline std::string one_page_pdf(const std::string& literal) {
  const std::string content = literal.empty() ? "" : "BT /F1 12 Tf 72 720 Td (" + literal + ") Tj ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 6\n0000000000 65535 f \n";
  for (size_t i = 0; i < std::size(objects); ++i) {
    const std::string offset = std::to_string(pdf.size());
    xref += std::string(10 - offset.size(), '0') + offset + " 00000 n \n";
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t start = pdf.size();
  return pdf + xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
}

}  // namespace tavrin::chat::test
