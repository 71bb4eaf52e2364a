#include "chat/attachment_policy.hpp"

namespace tavrin::chat {

const AttachmentPolicy& builtin_attachment_policy() {
  static const AttachmentPolicy policy{};
  return policy;
}

}  // namespace tavrin::chat
