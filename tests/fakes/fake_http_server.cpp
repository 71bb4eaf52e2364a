#include "fakes/fake_http_server.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/http_server.hpp"

namespace tavrin::test {

namespace net = boost::asio;

namespace fake_http_impl {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

[[noreturn]] void openssl_failed(const char* what) { throw std::runtime_error(fmt::format("test certificate: {}", what)); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) openssl_failed("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Matches a path against a fake's pattern: literal segments, ":name" for one segment, a trailing "*" for the rest.
// Answers a rank (higher is more specific) or -1.
int pattern_rank(std::string_view pattern, std::string_view path) {
  int rank = 0;
  std::size_t pp = 0, qp = 0;
  for (;;) {
    const auto pend = pattern.find('/', pp + 1);
    const std::string_view pseg = pattern.substr(pp, pend == std::string_view::npos ? pend : pend - pp);
    if (pseg == "/*" || (pseg.size() > 1 && pseg[1] == '*')) return qp < path.size() ? rank : -1;
    if (qp >= path.size()) return -1;
    const auto qend = path.find('/', qp + 1);
    const std::string_view qseg = path.substr(qp, qend == std::string_view::npos ? qend : qend - qp);
    if (pseg.size() > 1 && pseg[1] == ':') {
      if (qseg.size() <= 1) return -1;
      rank += 1;
    } else if (pseg == qseg) {
      rank += 2;
    } else {
      return -1;
    }
    pp += pseg.size();
    qp += qseg.size();
    if (pp >= pattern.size()) return qp >= path.size() ? rank : -1;
  }
}

struct Script {
  std::string method;
  std::string pattern;
  std::vector<FakeReply> replies;
  std::function<FakeReply(const RecordedRequest&)> responder;
  std::size_t next = 0;
  std::function<net::awaitable<FakeReply>(RecordedRequest)> async_responder{};
};

}  // namespace fake_http_impl

TestCertificate make_test_certificate(const std::vector<std::string>& extra_hosts) {
  using namespace fake_http_impl;
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) openssl_failed("key");
  X509Ptr cert(X509_new());
  if (!cert) openssl_failed("certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& host : extra_hosts) names += ",DNS:" + host;
  add_extension(cert.get(), NID_subject_alt_name, names.c_str());
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) openssl_failed("sign");

  TestCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) openssl_failed("write certificate");
  out.certificate_pem = bio_text(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    openssl_failed("write key");
  }
  out.private_key_pem = bio_text(key_bio.get());
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  net::io_context io;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::string certificate_pem;
  bool tls = false;
  std::function<void(const RecordedRequest&, int status)> on_answered;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Guarded by mutex.
  std::vector<RecordedRequest> requests;
  std::vector<fake_http_impl::Script> scripts;

  // Records the request and picks its answer; runs on the server's thread.
  net::awaitable<FakeReply> answer(const HttpRequest& request) {
    RecordedRequest recorded{request.method, request.target, request.path, {}, request.body, request.peer_port};
    for (const auto& field : request.headers.fields()) recorded.headers.emplace_back(field.name, field.value);
    std::function<FakeReply(const RecordedRequest&)> responder;
    std::function<net::awaitable<FakeReply>(RecordedRequest)> async_responder;
    FakeReply reply;
    reply.status = 404;
    {
      std::lock_guard lock(mutex);
      fake_http_impl::Script* best = nullptr;
      int best_rank = -1;
      for (auto& script : scripts) {
        if (script.method != request.method) continue;
        const int rank = fake_http_impl::pattern_rank(script.pattern, request.path);
        if (rank > best_rank) {
          best = &script;
          best_rank = rank;
        }
      }
      if (best && best->async_responder) {
        async_responder = best->async_responder;
      } else if (best && best->responder) {
        responder = best->responder;
      } else if (best) {
        reply = best->replies[std::min(best->next, best->replies.size() - 1)];
        ++best->next;
      }
      requests.push_back(recorded);
    }
    arrived.notify_all();
    if (async_responder) {
      reply = co_await async_responder(recorded);
    } else if (responder) {
      reply = responder(recorded);
    }
    if (on_answered) on_answered(recorded, reply.status);
    co_return reply;
  }
};

namespace fake_http_impl {

net::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  if (duration <= std::chrono::milliseconds::zero()) co_return;
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

// Waits until the gate opens. The waker holds the timer weakly: the answer may be cut before the gate opens.
net::awaitable<void> wait_for_gate(const std::shared_ptr<FakeGate>& gate) {
  if (!gate || gate->is_open()) co_return;
  auto executor = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(executor, net::steady_timer::time_point::max());
  gate->when_open([weak = std::weak_ptr<net::steady_timer>(timer), executor] {
    net::post(executor, [weak] {
      if (auto held = weak.lock()) held->cancel();
    });
  });
  if (gate->is_open()) co_return;
  co_await timer->async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace fake_http_impl

net::awaitable<void> wait_at_gate(std::shared_ptr<FakeGate> gate) { co_await fake_http_impl::wait_for_gate(gate); }

namespace fake_http_impl {

net::awaitable<HttpResponse> serve_fake(FakeHttpServer::Impl* impl, const HttpRequest& request) {
  FakeReply reply = co_await impl->answer(request);
  co_await pause_for(reply.delay);
  HttpResponse response;
  response.status = reply.status;
  for (auto& [name, value] : reply.headers) response.headers.add(name, value);
  if (reply.stream) {
    response.stream = std::move(reply.stream);
    co_return response;
  }
  if (reply.chunks.empty()) {
    response.body = std::move(reply.body);
    co_return response;
  }
  response.stream = [chunks = std::move(reply.chunks), pause = reply.chunk_delay,
                     gate = std::move(reply.hold_after_first_chunk),
                     cut = reply.cut_after_chunks](HttpStreamWriter& writer) -> net::awaitable<Status> {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) co_await pause_for(pause);
      if (i > 0) co_await wait_for_gate(gate);
      if (Status written = co_await writer.write(chunks[i]); !written) co_return written;
    }
    if (cut) co_return fail("cut on purpose");
    co_return Status{};
  };
  co_return response;
}

}  // namespace fake_http_impl

void FakeGate::open() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake.swap(waiting_);
  }
  for (auto& w : wake) w();
}

bool FakeGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void FakeGate::when_open(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      waiting_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  HttpServerOptions server_options;
  server_options.body_limit = options.body_limit;
  server_options.port = options.port;
  impl_->on_answered = std::move(options.on_answered);
  if (options.tls) {
    TestCertificate cert = options.certificate ? *options.certificate : make_test_certificate(options.certificate_hosts);
    impl_->certificate_pem = cert.certificate_pem;
    server_options.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem};
  }
  impl_->tls = options.tls;
  impl_->server = std::make_unique<HttpServer>(impl_->io.get_executor(), std::move(server_options));
  Impl* impl = impl_.get();
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    impl_->server->route(method, "/*", [impl](const HttpRequest& request) {
      return fake_http_impl::serve_fake(impl, request);
    });
  }
  if (auto started = impl_->server->start(); !started) {
    throw std::runtime_error(fmt::format("fake HTTP server: {}", started.error().what()));
  }
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->server->stop_blocking(std::chrono::milliseconds::zero());
  impl_->io.stop();
  impl_->thread.join();
}

void FakeHttpServer::on(std::string method, std::string pattern, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  for (auto& script : impl_->scripts) {
    if (script.method == method && script.pattern == pattern && !script.responder && !script.async_responder) {
      script.replies.push_back(std::move(reply));
      return;
    }
  }
  impl_->scripts.push_back({std::move(method), std::move(pattern), {std::move(reply)}, nullptr, 0, {}});
}

void FakeHttpServer::on(std::string method, std::string pattern,
                        std::function<FakeReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->scripts, [&](const auto& s) { return s.method == method && s.pattern == pattern; });
  impl_->scripts.push_back({std::move(method), std::move(pattern), {}, std::move(responder), 0, {}});
}

void FakeHttpServer::on_async(std::string method, std::string pattern,
                              std::function<net::awaitable<FakeReply>(RecordedRequest)> responder) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->scripts, [&](const auto& s) { return s.method == method && s.pattern == pattern; });
  impl_->scripts.push_back({std::move(method), std::move(pattern), {}, nullptr, 0, std::move(responder)});
}

std::uint16_t FakeHttpServer::port() const { return impl_->server->port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", port(), path);
}

const std::string& FakeHttpServer::certificate_pem() const { return impl_->certificate_pem; }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace tavrin::test
