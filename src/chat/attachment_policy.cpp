#include "chat/attachment_policy.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tavrin::chat {
namespace {

constexpr std::string_view kBuiltinPolicy = R"({"version":1,"maxFiles":5,"maxBytes":10485760,"maxAudioSeconds":120,"maxTextBytes":524288,"formats":[
{"extension":"png","extensions":["png"],"mimeTypes":["image/png"],"category":"image","desktop":true,"fallback":false},
{"extension":"jpg","extensions":["jpg","jpeg"],"mimeTypes":["image/jpeg"],"category":"image","desktop":true,"fallback":false},
{"extension":"webp","extensions":["webp"],"mimeTypes":["image/webp"],"category":"image","desktop":true,"fallback":false},
{"extension":"gif","extensions":["gif"],"mimeTypes":["image/gif"],"category":"image","desktop":true,"fallback":false},
{"extension":"pdf","extensions":["pdf"],"mimeTypes":["application/pdf"],"category":"document","desktop":true,"fallback":false},
{"extension":"txt","extensions":["txt"],"mimeTypes":["text/plain"],"category":"text","desktop":true,"fallback":true},
{"extension":"md","extensions":["md"],"mimeTypes":["text/markdown"],"category":"text","desktop":true,"fallback":true},
{"extension":"csv","extensions":["csv"],"mimeTypes":["text/csv"],"category":"text","desktop":true,"fallback":true},
{"extension":"json","extensions":["json"],"mimeTypes":["application/json"],"category":"text","desktop":true,"fallback":true},
{"extension":"docx","extensions":["docx"],"mimeTypes":["application/vnd.openxmlformats-officedocument.wordprocessingml.document"],"category":"document","desktop":true,"fallback":true},
{"extension":"pptx","extensions":["pptx"],"mimeTypes":["application/vnd.openxmlformats-officedocument.presentationml.presentation"],"category":"document","desktop":true,"fallback":true},
{"extension":"xlsx","extensions":["xlsx"],"mimeTypes":["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],"category":"document","desktop":true,"fallback":true},
{"extension":"mp3","extensions":["mp3"],"mimeTypes":["audio/mpeg","audio/mp3"],"category":"audio","desktop":true,"fallback":true},
{"extension":"wav","extensions":["wav"],"mimeTypes":["audio/wav","audio/x-wav"],"category":"audio","desktop":true,"fallback":true},
{"extension":"m4a","extensions":["m4a"],"mimeTypes":["audio/mp4","audio/m4a"],"category":"audio","desktop":true,"fallback":true},
{"extension":"flac","extensions":["flac"],"mimeTypes":["audio/flac"],"category":"audio","desktop":true,"fallback":true},
{"extension":"heic","extensions":["heic","heif"],"mimeTypes":["image/heic","image/heif"],"category":"image","desktop":false,"fallback":false},
{"extension":"ogg","extensions":["ogg","opus"],"mimeTypes":["audio/ogg","audio/opus","application/ogg"],"category":"audio","desktop":false,"fallback":false},
{"extension":"caf","extensions":["caf"],"mimeTypes":["audio/x-caf","audio/caf"],"category":"audio","desktop":false,"fallback":false},
{"extension":"mp4","extensions":["mp4"],"mimeTypes":["video/mp4"],"category":"animation","desktop":false,"fallback":false}
]})";

constexpr JsonField kPolicyFields[] = {
    {"version", JsonFieldType::u32, true},         {"maxFiles", JsonFieldType::u64, true},
    {"maxBytes", JsonFieldType::u64, true},        {"maxAudioSeconds", JsonFieldType::u64, true},
    {"maxTextBytes", JsonFieldType::u64, true},    {"formats", JsonFieldType::any, true},
};
constexpr JsonField kFormatFields[] = {
    {"extension", JsonFieldType::string, true},     {"extensions", JsonFieldType::string_list, true},
    {"mimeTypes", JsonFieldType::string_list, true}, {"category", JsonFieldType::string, true},
    {"desktop", JsonFieldType::boolean, true},      {"fallback", JsonFieldType::boolean, true},
};

std::vector<std::string> strings_of(const nlohmann::ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) { return trim_unicode_space(text); }

}  // namespace

std::string_view builtin_attachment_policy_json() { return kBuiltinPolicy; }

Result<AttachmentPolicy> parse_attachment_policy(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::ordered_json doc, parse_ordered_json_strict(text));
  TAVRIN_RETURN_IF_ERROR(check_json_record(doc, "struct AttachmentPolicy", kPolicyFields));
  const auto& formats = doc["formats"];
  if (!formats.is_array()) return fail(json_invalid_type(formats, "a sequence"));
  AttachmentPolicy policy;
  policy.version = doc["version"].get<uint32_t>();
  policy.max_files = doc["maxFiles"].get<uint64_t>();
  policy.max_bytes = doc["maxBytes"].get<uint64_t>();
  policy.max_audio_seconds = doc["maxAudioSeconds"].get<uint64_t>();
  policy.max_text_bytes = doc["maxTextBytes"].get<uint64_t>();
  for (const auto& row : formats) {
    TAVRIN_RETURN_IF_ERROR(check_json_record(row, "struct AttachmentFormat", kFormatFields));
    policy.formats.push_back(AttachmentFormat{row["extension"].get<std::string>(), strings_of(row["extensions"]),
                                              strings_of(row["mimeTypes"]), row["category"].get<std::string>(),
                                              row["desktop"].get<bool>(), row["fallback"].get<bool>()});
  }
  return policy;
}

const AttachmentPolicy& builtin_attachment_policy() {
  static const AttachmentPolicy policy = [] {
    auto parsed = parse_attachment_policy(kBuiltinPolicy);
    if (!parsed) {
      print_stderr_line("bundled attachment policy is valid: " + parsed.error().what());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return policy;
}

const AttachmentFormat* format_for_extension(std::string_view extension) {
  for (const AttachmentFormat& row : builtin_attachment_policy().formats) {
    for (const std::string& candidate : row.extensions) {
      if (ascii_iequal(candidate, extension)) return &row;
    }
  }
  return nullptr;
}

const AttachmentFormat* format_for_mime_type(std::string_view mime_type) {
  const std::string_view essence = trim_whitespace(mime_type.substr(0, mime_type.find(';')));
  for (const AttachmentFormat& row : builtin_attachment_policy().formats) {
    for (const std::string& candidate : row.mime_types) {
      if (ascii_iequal(candidate, essence)) return &row;
    }
  }
  return nullptr;
}

std::string truncate_text_to_bytes(std::string_view text, uint64_t budget) {
  if (text.size() <= budget) return std::string(text);
  constexpr std::string_view kMarker = "\n\n[truncated]";
  const uint64_t keep = budget >= kMarker.size() ? budget - kMarker.size() : 0;
  std::string out(utf8_prefix(text, static_cast<size_t>(keep)));
  out += kMarker;
  return out;
}

std::string truncate_to_max_text_bytes(std::string_view text) {
  return truncate_text_to_bytes(text, builtin_attachment_policy().max_text_bytes);
}

// --- The preparation gate --------------------------------------------------------------------------

// Two preparations run at once; the others wait their turn.
struct PreparationPermit::Gate : PermitQueue {
  Gate() : PermitQueue(2) {}
};

namespace {

std::shared_ptr<PreparationPermit::Gate> preparation_gate() {
  // Never closed: it lives until the process ends.
  static const auto gate = std::make_shared<PreparationPermit::Gate>();
  return gate;
}

}  // namespace

PreparationPermit& PreparationPermit::operator=(PreparationPermit&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void PreparationPermit::reset() {
  if (auto gate = std::exchange(gate_, nullptr)) gate->release();
}

std::shared_ptr<void> PreparationPermit::share() && {
  auto owned = std::make_shared<PreparationPermit>(std::move(*this));
  return owned;
}

Task<PreparationPermit> acquire_preparation_permit() {
  auto gate = preparation_gate();
  auto waiter = gate->take_or_enqueue();
  if (waiter) {
    Status woken = co_await waiter->wait();
    if (!woken) {
      gate->abandon(waiter);
      // The wait's only failure is a cancellation by the runtime (its caller went): it ends as one.
      if (woken.error().code() == cancelled_error().code()) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      throw std::runtime_error("attachment preparation semaphore never closes");
    }
  }
  co_return PreparationPermit(gate);
}

Task<std::optional<PreparationPermit>> acquire_preparation_permit_or_cancel(CancelToken cancel) {
  if (cancel.cancelled()) co_return std::nullopt;
  auto gate = preparation_gate();
  auto waiter = gate->take_or_enqueue();
  if (!waiter) co_return PreparationPermit(gate);
  Result<Status> woken = co_await with_cancel(waiter->wait(), cancel);
  if (!woken || !*woken) {
    gate->abandon(waiter);
    co_return std::nullopt;
  }
  co_return PreparationPermit(gate);
}

int preparation_permits_available() {
  auto gate = preparation_gate();
  return gate->available();
}

}  // namespace tavrin::chat
