#include "models/install/sources.hpp"

#include <cstdlib>

#include <fmt/format.h>

#ifndef TAVRIN_MODEL_HUB_BASE_DEFAULT
#define TAVRIN_MODEL_HUB_BASE_DEFAULT "https://huggingface.co"
#endif
#ifndef TAVRIN_LLAMA_RELEASE_BASE_DEFAULT
#define TAVRIN_LLAMA_RELEASE_BASE_DEFAULT "https://github.com"
#endif
#ifndef TAVRIN_LLAMA_ARCHIVE_SHA256
#define TAVRIN_LLAMA_ARCHIVE_SHA256 ""
#endif
#ifndef TAVRIN_EMBED_MODEL_SHA256
#define TAVRIN_EMBED_MODEL_SHA256 ""
#endif
#ifndef TAVRIN_ASR_MODEL_SHA256
#define TAVRIN_ASR_MODEL_SHA256 ""
#endif
#ifndef TAVRIN_ASR_MMPROJ_SHA256
#define TAVRIN_ASR_MMPROJ_SHA256 ""
#endif
#ifndef TAVRIN_GEMMA_E4B_SHA256
#define TAVRIN_GEMMA_E4B_SHA256 ""
#endif
#ifndef TAVRIN_GEMMA_E4B_MMPROJ_SHA256
#define TAVRIN_GEMMA_E4B_MMPROJ_SHA256 ""
#endif
#ifndef TAVRIN_GEMMA_26B_SHA256
#define TAVRIN_GEMMA_26B_SHA256 ""
#endif
#ifndef TAVRIN_GEMMA_26B_MMPROJ_SHA256
#define TAVRIN_GEMMA_26B_MMPROJ_SHA256 ""
#endif

namespace tavrin::models::install {
namespace {

std::string base_from(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  std::string base = value != nullptr && *value != '\0' ? value : fallback;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A projector without a pinned digest stays listed, so that its install can say what is missing.
std::optional<PinnedFile> projector(std::string url, std::string sha256) {
  return PinnedFile{std::move(url), std::move(sha256)};
}

}  // namespace

std::string model_hub_base() { return base_from("TAVRIN_MODEL_HUB_BASE", TAVRIN_MODEL_HUB_BASE_DEFAULT); }
std::string llama_release_base() { return base_from("TAVRIN_LLAMA_RELEASE_BASE", TAVRIN_LLAMA_RELEASE_BASE_DEFAULT); }

InstallSources install_sources() {
  const std::string hub = model_hub_base();
  InstallSources sources;
  sources.llama_archive = {
      fmt::format("{}/ggml-org/llama.cpp/releases/download/{}/{}", llama_release_base(), kLlamaBuildTag, kLlamaArchiveName),
      TAVRIN_LLAMA_ARCHIVE_SHA256};
  sources.embed_model = {
      hub + "/unsloth/embeddinggemma-300M-GGUF/resolve/6661a6504c30d8304af13455cb4a5d4f5bc6011f/embeddinggemma-300M-Q8_0.gguf",
      TAVRIN_EMBED_MODEL_SHA256};
  sources.asr_model = {
      hub + "/ggml-org/Qwen3-ASR-0.6B-GGUF/resolve/928ab958557df9aa2ef1c93e0e83c7ad0933fae2/Qwen3-ASR-0.6B-bf16.gguf",
      TAVRIN_ASR_MODEL_SHA256};
  sources.asr_mmproj = {
      hub + "/ggml-org/Qwen3-ASR-0.6B-GGUF/resolve/928ab958557df9aa2ef1c93e0e83c7ad0933fae2/mmproj-Qwen3-ASR-0.6B-bf16.gguf",
      TAVRIN_ASR_MMPROJ_SHA256};
  sources.chat_models = {
      {"gemma-4-e4b",
       {hub + "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/gemma-4-E4B-it-Q4_K_M.gguf",
        TAVRIN_GEMMA_E4B_SHA256},
       projector(hub + "/unsloth/gemma-4-E4B-it-GGUF/resolve/199c9033dcd2e11a8f2d516a862e47d542a4d878/mmproj-F16.gguf",
                 TAVRIN_GEMMA_E4B_MMPROJ_SHA256)},
      {"gemma-4-26b-a4b",
       {hub + "/unsloth/gemma-4-26B-A4B-it-GGUF/resolve/b19ae878a3d8d38352d69c370321f94ff98023a0/gemma-4-26B-A4B-it-UD-Q4_K_M.gguf",
        TAVRIN_GEMMA_26B_SHA256},
       projector(hub + "/unsloth/gemma-4-26B-A4B-it-GGUF/resolve/b19ae878a3d8d38352d69c370321f94ff98023a0/mmproj-F16.gguf",
                 TAVRIN_GEMMA_26B_MMPROJ_SHA256)},
  };
  return sources;
}

std::optional<ChatModelFiles> chat_model_files(const InstallSources& sources, std::string_view id) {
  for (const auto& files : sources.chat_models) {
    if (files.id == id) return files;
  }
  return std::nullopt;
}

}  // namespace tavrin::models::install
