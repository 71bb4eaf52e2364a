// The activation socket's owner side: what a later start (or any process of the session) sends on one
// connection, a 4-byte length and a JSON body, read by the program's own exchange over a socket pair
// whose peer is this process. A request it queues was within the limits, round-trips through the
// writer, and was acknowledged with the byte 1; anything else is refused without an acknowledgement.
#include <sys/socket.h>
#include <unistd.h>

#include "app/activation.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/unique_fd.hpp"

TAVRIN_FUZZ_TARGET(activation) {
  namespace app = tavrin::app;
  static const auto endpoint = app::activation_endpoint("com.tavrin.fuzz");
  FUZZ_CHECK(endpoint.has_value());
  const std::string_view input = tavrin::fuzz::as_text(data, size);

  // The decoder alone, and the writer of what it accepts.
  if (auto request = app::decode_activation(input)) {
    FUZZ_CHECK(!request->arguments.empty());
    auto written = app::encode_activation(*request);
    FUZZ_CHECK(written.has_value());
    auto again = app::decode_activation(*written);
    FUZZ_CHECK(again && *again == *request);
  }

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  tavrin::platform::ActivationConnection connection{tavrin::platform::UniqueFd(pair[0])};
  // The whole input fits the socket's buffer at these sizes; the end of it is the end of the stream.
  int buffer = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(pair[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);

  auto [sender, receiver] = app::ActivationQueue::create(1);
  const auto accepted = app::accept_activation(*endpoint, connection, sender,
                                               std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // A whole frame holding a request the decoder takes is queued: this process is the peer it expects.
  if (input.size() >= 4) {
    const std::uint32_t length = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                                 std::uint32_t{data[3]} << 24;
    if (length > 0 && length <= app::kMaxActivationBody && length <= input.size() - 4 &&
        app::decode_activation(input.substr(4, length))) {
      FUZZ_CHECK(accepted.has_value());
    }
  }
  char ack = 0;
  const ssize_t got = ::recv(pair[1], &ack, 1, MSG_DONTWAIT);
  if (accepted) {
    FUZZ_CHECK(got == 1 && ack == 1);
    { auto gone = std::move(sender); }
    auto request = receiver.receive();
    FUZZ_CHECK(request.has_value() && !request->arguments.empty());
    FUZZ_CHECK(app::encode_activation(*request).has_value());
  } else {
    FUZZ_CHECK(got <= 0);
  }
  ::close(pair[1]);
  return 0;
}
