// The thread's OpenSSL error queue around a TLS call.
#pragma once

#include <openssl/err.h>

namespace tavrin {

// Empties the thread's error queue before a TLS call, so that SSL_get_error reads only what that call
// queued. The queue is nearly always empty already, and clearing it walks every one of its slots, so an
// empty queue is left as it is.
inline void clear_tls_error_queue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace tavrin
