#include "chat/media/frames.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>

#include "chat/attachment_policy.hpp"
#include "core/encoding.hpp"

namespace tavrin::chat::media {

bool image_dimensions_fit(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxFramePixels;
}

std::vector<uint64_t> sample_frame_positions(uint64_t n) {
  std::vector<uint64_t> positions;
  if (n == 0) return positions;
  for (uint64_t k = 0; k < 4; ++k) {
    const uint64_t position = (n - 1) * k / 3;
    if (positions.empty() || positions.back() != position) positions.push_back(position);
  }
  return positions;
}

std::pair<uint32_t, uint32_t> jpeg_target_size(uint32_t width, uint32_t height) {
  if (width <= kJpegMaxSide && height <= kJpegMaxSide) return {width, height};
  const double ratio = std::min(static_cast<double>(kJpegMaxSide) / width, static_cast<double>(kJpegMaxSide) / height);
  const auto w = static_cast<uint32_t>(std::max(1.0, std::round(width * ratio)));
  const auto h = static_cast<uint32_t>(std::max(1.0, std::round(height * ratio)));
  return {w, h};
}

namespace {

// For each target index, the source indices it covers and the share of each.
struct Span {
  uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Span> area_spans(uint32_t source, uint32_t target) {
  std::vector<Span> spans(target);
  const double scale = static_cast<double>(source) / target;
  for (uint32_t i = 0; i < target; ++i) {
    const double begin = i * scale;
    const double end = std::min<double>(source, (i + 1) * scale);
    const auto first = static_cast<uint32_t>(std::floor(begin));
    spans[i].first = first;
    double total = 0.0;
    for (uint32_t s = first; s < source && s < end; ++s) {
      const double overlap = std::min<double>(s + 1, end) - std::max<double>(s, begin);
      spans[i].weights.push_back(static_cast<float>(overlap));
      total += overlap;
    }
    for (float& w : spans[i].weights) w = static_cast<float>(w / total);
  }
  return spans;
}

}  // namespace

RgbPicture shrink_area_average(const RgbPicture& source, uint32_t width, uint32_t height) {
  const std::vector<Span> columns = area_spans(source.width, width);
  const std::vector<Span> rows = area_spans(source.height, height);
  // Across first (target width x source height), then down.
  std::vector<float> across(static_cast<size_t>(width) * source.height * 3);
  for (uint32_t y = 0; y < source.height; ++y) {
    const uint8_t* row = source.pixels.data() + static_cast<size_t>(y) * source.width * 3;
    float* out = across.data() + static_cast<size_t>(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const Span& span = columns[x];
      for (size_t k = 0; k < span.weights.size(); ++k) {
        const uint8_t* p = row + static_cast<size_t>(span.first + k) * 3;
        r += span.weights[k] * p[0];
        g += span.weights[k] * p[1];
        b += span.weights[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  RgbPicture result{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    const Span& span = rows[y];
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float value = 0;
        for (size_t k = 0; k < span.weights.size(); ++k) {
          value += span.weights[k] * across[(static_cast<size_t>(span.first + k) * width + x) * 3 + c];
        }
        result.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
  }
  return result;
}

namespace {

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int status = kInvalid;  // what a decode that failed ends with

  jpeg_error_mgr* handlers(void (*fail)(j_common_ptr), void (*message)(j_common_ptr, int));
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_silent(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

// The library's error record with `fail` and `message` in place of its handlers, which print and exit.
jpeg_error_mgr* JpegError::handlers(void (*fail)(j_common_ptr), void (*message)(j_common_ptr, int)) {
  jpeg_error_mgr* record = jpeg_std_error(&manager);
  manager.error_exit = fail;
  manager.emit_message = message;
  manager.output_message = jpeg_no_output;
  return record;
}

// A decode ends at its first warning too: libjpeg reads on past corrupt data, filling in what is missing.
void jpeg_decode_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  const int code = error->manager.msg_code;
  if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE || code == JERR_IMAGE_TOO_BIG) error->status = kOverLimits;
  std::longjmp(error->jump, 1);
}
void jpeg_decode_warning(j_common_ptr info, int level) {
  if (level < 0) std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Plain data only in this frame: the decoder's errors leave it by longjmp.
int decode_jpeg(const unsigned char* data, unsigned long size) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = error.handlers(jpeg_decode_fail, jpeg_decode_warning);
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return error.status;
  }
  jpeg_create_decompress(&info);
  // The coefficients of a progressive image are held whole: no more memory than a still image may take.
  info.mem->max_memory_to_use = static_cast<long>(kMaxImageAllocation);
  jpeg_mem_src(&info, data, size);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return kInvalid;
  }
  if (!image_dimensions_fit(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return kOverLimits;
  }
  jpeg_start_decompress(&info);
  const JDIMENSION stride = info.output_width * static_cast<JDIMENSION>(info.output_components);
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, stride, 1);
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return 0;
}

// Plain data only in this frame: the encoder's errors leave it by longjmp.
bool encode_jpeg(const RgbPicture& picture, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = error.handlers(jpeg_fail, jpeg_silent);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = picture.width;
  info.image_height = picture.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + static_cast<size_t>(info.next_scanline) * picture.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

Converted<std::string> encode_frame_jpeg(const RgbPicture& picture) {
  if (!image_dimensions_fit(picture.width, picture.height)) return std::unexpected(kOverLimits);
  if (picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 3) return std::unexpected(kInvalid);
  const auto [width, height] = jpeg_target_size(picture.width, picture.height);
  RgbPicture shrunk;
  const RgbPicture* source = &picture;
  if (width != picture.width || height != picture.height) {
    shrunk = shrink_area_average(picture, width, height);
    source = &shrunk;
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool encoded = encode_jpeg(*source, &buffer, &size);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, std::free);
  if (!encoded || !buffer) return std::unexpected(kInvalid);
  if (size > builtin_attachment_policy().max_bytes) return std::unexpected(kOverLimits);
  return base64_encode(ByteView(buffer, size));
}

std::optional<int> jpeg_decode_failure(std::string_view bytes) {
  const int status = decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (status == 0) return std::nullopt;
  return status;
}

FrameCollector::FrameCollector(uint64_t n) {
  for (uint64_t position : sample_frame_positions(n)) selected_.insert(position + 1);
}

Converted<FrameCollector::Verdict> FrameCollector::accept(uint64_t number, uint64_t width, uint64_t height) {
  if (width > UINT32_MAX || height > UINT32_MAX || !image_dimensions_fit(width, height)) return std::unexpected(kOverLimits);
  pixel_total_ += width * height;
  if (pixel_total_ > kMaxTotalPixels) return std::unexpected(kOverLimits);
  if (!selected_.contains(number)) return Verdict::skip;
  for (const auto& [taken, text] : collected_) {
    if (taken == number) return Verdict::skip;
  }
  return Verdict::take;
}

Converted<void> FrameCollector::push(uint64_t number, const RgbPicture& picture) {
  auto encoded = encode_frame_jpeg(picture);
  if (!encoded) return std::unexpected(encoded.error());
  collected_.emplace_back(number, std::move(*encoded));
  return {};
}

Converted<std::vector<std::string>> FrameCollector::finish() {
  if (collected_.empty()) return std::unexpected(kInvalid);
  std::stable_sort(collected_.begin(), collected_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  for (auto& [number, text] : collected_) texts.push_back(std::move(text));
  return texts;
}

// --- GIF -------------------------------------------------------------------------------------------

namespace {

struct GifSource {
  std::string_view bytes;
  size_t offset = 0;
};

int read_gif(GifFileType* gif, GifByteType* buffer, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), source->bytes.size() - source->offset);
  std::memcpy(buffer, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

int gif_error_code(int error) {
  return error == D_GIF_ERR_NOT_ENOUGH_MEM ? kOverLimits : kInvalid;
}

// Decodes every frame onto an RGBA canvas the size of the logical screen; `frame_done` gets each
// composite in turn and may end the walk with a code.
template <class OnFrame>
Converted<uint64_t> walk_gif(std::string_view bytes, OnFrame frame_done) {
  GifSource source{bytes, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, read_gif, &error));
  if (!gif) return std::unexpected(kInvalid);
  const uint64_t width = static_cast<uint64_t>(std::max(gif->SWidth, 0));
  const uint64_t height = static_cast<uint64_t>(std::max(gif->SHeight, 0));
  if (width > kMaxSide || height > kMaxSide || !image_dimensions_fit(width, height)) return std::unexpected(kOverLimits);
  if (width * height * 4 > kMaxGifCanvasBytes) return std::unexpected(kOverLimits);

  std::vector<uint8_t> canvas(static_cast<size_t>(width * height * 4), 0);
  std::vector<uint8_t> saved;
  std::vector<GifByteType> line;
  uint64_t count = 0;
  int transparent = -1;
  int disposal = DISPOSAL_UNSPECIFIED;
  struct Rect {
    int64_t left = 0, top = 0, width = 0, height = 0;
  } previous;
  int previous_disposal = DISPOSAL_UNSPECIFIED;

  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::unexpected(gif_error_code(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::unexpected(gif_error_code(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent = control.TransparentColor;
          disposal = control.DisposalMode;
        }
      }
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::unexpected(gif_error_code(gif->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error_code(gif->Error));
    const GifImageDesc& desc = gif->Image;
    if (desc.Width < 1 || desc.Height < 1 || static_cast<uint64_t>(desc.Width) > kMaxSide ||
        static_cast<uint64_t>(desc.Height) > kMaxSide) {
      return std::unexpected(desc.Width < 1 || desc.Height < 1 ? kInvalid : kOverLimits);
    }
    // A frame is held to the decoder's memory as the screen is, though it may be drawn larger: its
    // pixels off the screen would still cost their decoding.
    if (static_cast<uint64_t>(desc.Width) * static_cast<uint64_t>(desc.Height) * 4 > kMaxGifCanvasBytes) {
      return std::unexpected(kOverLimits);
    }
    const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!colours) return std::unexpected(kInvalid);

    // What the frame before asked to be done with its area.
    if (previous_disposal == DISPOSE_BACKGROUND) {
      for (int64_t y = std::max<int64_t>(previous.top, 0); y < std::min<int64_t>(previous.top + previous.height, height); ++y) {
        for (int64_t x = std::max<int64_t>(previous.left, 0); x < std::min<int64_t>(previous.left + previous.width, width); ++x) {
          std::memset(&canvas[static_cast<size_t>((y * static_cast<int64_t>(width) + x) * 4)], 0, 4);
        }
      }
    } else if (previous_disposal == DISPOSE_PREVIOUS && !saved.empty()) {
      canvas = saved;
    }
    if (disposal == DISPOSE_PREVIOUS) {
      saved = canvas;
    } else {
      saved.clear();
    }

    line.resize(static_cast<size_t>(desc.Width));
    // Interlaced rows come in four passes.
    std::vector<int> order;
    if (desc.Interlace) {
      for (int start : {0, 4, 2, 1}) {
        const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
        for (int y = start; y < desc.Height; y += step) order.push_back(y);
      }
    }
    for (int r = 0; r < desc.Height; ++r) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return std::unexpected(gif_error_code(gif->Error));
      const int64_t y = static_cast<int64_t>(desc.Top) + (desc.Interlace ? order[static_cast<size_t>(r)] : r);
      if (y < 0 || y >= static_cast<int64_t>(height)) continue;
      for (int c = 0; c < desc.Width; ++c) {
        const int index = line[static_cast<size_t>(c)];
        const int64_t x = static_cast<int64_t>(desc.Left) + c;
        if (index == transparent || x < 0 || x >= static_cast<int64_t>(width) || index >= colours->ColorCount) continue;
        uint8_t* p = &canvas[static_cast<size_t>((y * static_cast<int64_t>(width) + x) * 4)];
        p[0] = colours->Colors[index].Red;
        p[1] = colours->Colors[index].Green;
        p[2] = colours->Colors[index].Blue;
        p[3] = 255;
      }
    }
    ++count;
    if (count > kMaxFrames || count * width * height > kMaxTotalPixels) return std::unexpected(kOverLimits);
    if (auto stop = frame_done(count - 1, canvas, static_cast<uint32_t>(width), static_cast<uint32_t>(height)); !stop) {
      return std::unexpected(stop.error());
    }
    previous = {desc.Left, desc.Top, desc.Width, desc.Height};
    previous_disposal = disposal;
    transparent = -1;
    disposal = DISPOSAL_UNSPECIFIED;
  }
  return count;
}

}  // namespace

Converted<MediaOutput> gif_frames(std::string_view bytes) {
  auto counted = walk_gif(bytes, [](uint64_t, const std::vector<uint8_t>&, uint32_t, uint32_t) -> Converted<void> { return {}; });
  if (!counted) return std::unexpected(counted.error());
  if (*counted == 0) return std::unexpected(kInvalid);
  const std::vector<uint64_t> positions = sample_frame_positions(*counted);
  MediaOutput output;
  auto extracted = walk_gif(bytes, [&](uint64_t index, const std::vector<uint8_t>& canvas, uint32_t width,
                                       uint32_t height) -> Converted<void> {
    if (!std::binary_search(positions.begin(), positions.end(), index)) return {};
    RgbPicture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
      std::memcpy(&picture.pixels[i * 3], &canvas[i * 4], 3);  // alpha dropped, not blended
    }
    auto encoded = encode_frame_jpeg(picture);
    if (!encoded) return std::unexpected(encoded.error());
    output.images.push_back(std::move(*encoded));
    return {};
  });
  if (!extracted) return std::unexpected(extracted.error());
  return output;
}

}  // namespace tavrin::chat::media
