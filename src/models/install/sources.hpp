// Where the installer's files come from and the digest each must have. Every file is pinned twice: its
// URL names a fixed revision or release, and its SHA-256 is a build setting. The hosts are build
// settings too, which TAVRIN_MODEL_HUB_BASE and TAVRIN_LLAMA_RELEASE_BASE override at run time (the
// digests stay pinned whatever host serves the files). The installs read the record from their install
// settings, where tests put one of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::models::install {

// The pinned llama.cpp build.
inline constexpr std::string_view kLlamaBuildTag = "b10739";
inline constexpr std::string_view kLlamaArchiveName = "llama-b10739-bin-ubuntu-vulkan-x64.zip";
// The server program inside the runtime folder.
inline constexpr std::string_view kLlamaServerName = "llama-server";

struct PinnedFile {
  std::string url;
  std::string sha256;  // 64 lower-case hex digits; empty when the build pins none
};

struct ChatModelFiles {
  std::string id;
  PinnedFile chat;
  std::optional<PinnedFile> mmproj;
};

struct InstallSources {
  PinnedFile llama_archive;
  PinnedFile embed_model;
  PinnedFile asr_model;
  PinnedFile asr_mmproj;
  std::vector<ChatModelFiles> chat_models;  // table order
};

std::string model_hub_base();
std::string llama_release_base();

// The files this build pins, from the hosts as they are set now.
InstallSources install_sources();
// The files of the chat model row with this id, if any.
std::optional<ChatModelFiles> chat_model_files(const InstallSources& sources, std::string_view id);

}  // namespace tavrin::models::install
