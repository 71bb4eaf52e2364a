// The floor of a relaying hop, for the gateway's bench: a TLS relay with the fewest steps such a hop can take.
// Each client connection gets one connection of its own to the upstream (TLS, or plain), kept as long as the
// client's; the bytes cross unchanged, read and written by one thread per client that waits in poll() on both
// sockets. No parsing, no routing, no record: what is left of the gateway's cost beside it is the gateway's own.
// Given a `before_answer` step, the relay runs it on the client's thread, and waits for it, before the first
// bytes of each answer go to the client (an answer being whatever comes from the upstream after the client
// sent something): with one single-row commit there, it is the floor of a hop that records each request
// durably before it answers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/http_server.hpp"

namespace tavrin::bench {

class FloorRelay {
 public:
  static constexpr const char* kThreadName = "floor-relay";

  FloorRelay(const TlsServerIdentity& identity, std::uint16_t upstream_port, bool upstream_tls,
             std::function<void()> before_answer = {})
      : upstream_port_(upstream_port), upstream_tls_(upstream_tls), before_answer_(std::move(before_answer)) {
    server_ = SSL_CTX_new(TLS_server_method());
    client_ = SSL_CTX_new(TLS_client_method());
    BIO* chain = BIO_new_mem_buf(identity.certificate_chain_pem.data(), static_cast<int>(identity.certificate_chain_pem.size()));
    X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(server_, leaf);
    X509_free(leaf);
    while (X509* more = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(server_, more);
    BIO_free(chain);
    ERR_clear_error();
    BIO* key_text = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(server_, key);
    EVP_PKEY_free(key);
    BIO_free(key_text);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, SOMAXCONN);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Ends every connection and joins the threads.
  ~FloorRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : relays_) thread.join();
    ::close(listener_);
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
  }
  FloorRelay(const FloorRelay&) = delete;
  FloorRelay& operator=(const FloorRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      relays_.emplace_back([this, fd] {
        ::pthread_setname_np(::pthread_self(), kThreadName);  // the bench counts the CPU of its threads by name
        relay(fd);
      });
    }
  }

  // One side of the hop: a socket (non-blocking once connected), with its TLS session when it has one.
  struct Side {
    int fd = -1;
    SSL* ssl = nullptr;
    static constexpr int kNothingYet = -2;  // a read that found no application bytes (a TLS ticket, say)

    int read(char* into, int size) const {
      if (ssl == nullptr) {
        const ssize_t n = ::recv(fd, into, static_cast<std::size_t>(size), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
        return static_cast<int>(n);
      }
      const int n = SSL_read(ssl, into, size);
      if (n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) return kNothingYet;
      return n;
    }
    bool write(const char* data, int size) const {
      for (int sent = 0; sent < size;) {
        const int n = ssl ? SSL_write(ssl, data + sent, size - sent)
                          : static_cast<int>(::send(fd, data + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL));
        if (n > 0) {
          sent += n;
          continue;
        }
        const bool full = ssl ? SSL_get_error(ssl, n) == SSL_ERROR_WANT_WRITE : (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!full) return false;
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, -1) <= 0) return false;
      }
      return true;
    }
    bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  };

  void relay(int client_fd) {
    const int one = 1;
    ::setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Side client{client_fd, SSL_new(server_)};
    SSL_set_fd(client.ssl, client_fd);
    Side upstream{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), nullptr};
    {
      std::lock_guard lock(mutex_);
      open_.insert(upstream.fd);
    }
    ::setsockopt(upstream.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in to = loopback(upstream_port_);
    bool ready = SSL_accept(client.ssl) == 1 &&
                 ::connect(upstream.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (ready && upstream_tls_) {
      upstream.ssl = SSL_new(client_);
      SSL_set_fd(upstream.ssl, upstream.fd);
      ready = SSL_connect(upstream.ssl) == 1;
    }
    for (const int fd : {client.fd, upstream.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (client.ssl != nullptr) SSL_set_mode(client.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (upstream.ssl != nullptr) SSL_set_mode(upstream.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::array<char, 16384> buffer;
    bool owed = false;  // the client sent a request whose answer has not started yet
    while (ready && !stopping_) {
      std::array<pollfd, 2> waits{{{client.fd, POLLIN, 0}, {upstream.fd, POLLIN, 0}}};
      if (!client.pending() && !upstream.pending() && ::poll(waits.data(), waits.size(), -1) <= 0) break;
      const auto cross = [&](const Side& from, const Side& to, const pollfd& wait) {
        if (!from.pending() && (wait.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
        const int n = from.read(buffer.data(), static_cast<int>(buffer.size()));
        if (n == Side::kNothingYet) return true;
        if (n <= 0) return false;
        if (&from == &client) {
          owed = true;
        } else if (owed && before_answer_) {
          before_answer_();
          owed = false;
        }
        return to.write(buffer.data(), n);
      };
      ready = cross(client, upstream, waits[0]) && cross(upstream, client, waits[1]);
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(client.fd);
      open_.erase(upstream.fd);
    }
    for (const Side& side : {client, upstream}) {
      if (side.ssl != nullptr) SSL_free(side.ssl);
      ::close(side.fd);
    }
    ERR_clear_error();
  }

  std::uint16_t upstream_port_;
  bool upstream_tls_;
  std::function<void()> before_answer_;
  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_;                // guarded by mutex_
  std::vector<std::thread> relays_;   // guarded by mutex_ until the acceptor has ended
};

}  // namespace tavrin::bench
