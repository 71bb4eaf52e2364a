#include "chat/attachment_workers.hpp"

#include "chat/attachment_policy.hpp"
#include "platform/worker_stdio.hpp"

namespace tavrin::chat {

std::optional<int> office_worker_main(const std::string& /*entry*/) {
  auto input = platform::read_stdin_capped(kOfficeWorkerMaxInputBytes + 1);
  if (!input) return 70;
  if (input->size() > kOfficeWorkerMaxInputBytes) return 67;
  // No Office text extractor is part of this build yet: every document is reported as not parsed.
  return 65;
}

std::optional<int> media_worker_main(const std::string& /*extension*/) {
  const uint64_t max_bytes = builtin_attachment_policy().max_bytes;
  auto input = platform::read_stdin_capped(max_bytes + 1);
  if (!input) return 70;
  if (input->size() > max_bytes) return 67;
  // No media decoder is part of this build yet: every input is reported as not decoded.
  return 65;
}

}  // namespace tavrin::chat
