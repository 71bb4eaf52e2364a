// The associated data the loopback bridges bind their sealed messages to, as the fakes build it from the
// wire format: every part followed by a NUL byte, then the nonce of the request a reply answers.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/bytes.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::test {

inline Bytes nul_terminated_parts(std::initializer_list<std::string_view> parts, const EnvelopeNonce* nonce) {
  Bytes out;
  for (std::string_view part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    out.push_back(0);
  }
  if (nonce != nullptr) out.insert(out.end(), nonce->begin(), nonce->end());
  return out;
}

}  // namespace tavrin::test
