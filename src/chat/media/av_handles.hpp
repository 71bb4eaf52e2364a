// How the media readers free the FFmpeg decoder objects they hold: one deleter each, for std::unique_ptr.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tavrin::chat::media {

struct CodecDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace tavrin::chat::media
