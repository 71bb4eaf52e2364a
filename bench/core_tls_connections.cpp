// What a new TLS connection costs between our HTTP client and our HTTP server, beside curl left to trust and
// key exchange as the system configures them, in one run: every request opens a connection of its own
// ("Connection: close") to a loopback HTTPS server with a P-256 certificate, and each row gives the latency
// (p50, p99) and the CPU time the whole process spent per connection (client and server alike). The baseline is
// curl's easy interface trusting the system's CA bundle and the server's certificate through a CA file, which it
// parses again for every connection, with the groups the system's OpenSSL configuration puts first. Our client
// parses its trust once and offers X25519 first; the server takes X25519 or P-256 only; both clients resume
// their sessions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "percentiles.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using tavrin::bench::Percentiles;
using tavrin::bench::percentiles;

[[noreturn]] void fail_with(const char* why) {
  std::fprintf(stderr, "TLS connection benchmark set-up failed: %s\n", why);
  std::abort();
}

// A self-signed P-256 certificate for 127.0.0.1 with its key, both PEM.
struct Identity {
  std::string certificate_pem;
  std::string key_pem;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Identity make_identity() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) fail_with("key");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("tls bench"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail_with("certificate");
  Identity out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.certificate_pem = bio_text(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The CPU time (user and system) of the whole process so far, in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

struct World {
  World() : identity(make_identity()), guard(net::make_work_guard(io)), runner([this] { io.run(); }) {
    server = std::make_unique<tavrin::HttpServer>(
        io.get_executor(),
        tavrin::HttpServerOptions{.tls = tavrin::TlsServerIdentity{identity.certificate_pem, identity.key_pem}});
    server->route("GET", "/hello", [](const tavrin::HttpRequest&) -> net::awaitable<tavrin::HttpResponse> {
      co_return tavrin::HttpResponse::text(200, "ok");
    });
    if (!server->start()) fail_with("server");
    url = server->base_url() + "/hello";
    // curl's own trust: the system's bundle with the server's certificate, in one CA file.
    ca_file = std::filesystem::temp_directory_path() / fmt::format("tavrin-tls-bench-{}.pem", ::getpid());
    CURL* easy = curl_easy_init();
    char* bundle = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
    std::ofstream out(ca_file);
    if (bundle != nullptr) out << std::ifstream(bundle).rdbuf();
    out << identity.certificate_pem;
    curl_easy_cleanup(easy);
  }
  ~World() {
    server->stop_blocking(std::chrono::seconds(1));
    guard.reset();
    io.stop();
    runner.join();
    std::error_code ec;
    std::filesystem::remove(ca_file, ec);
  }

  Identity identity;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread runner;
  std::unique_ptr<tavrin::HttpServer> server;
  std::string url;
  std::filesystem::path ca_file;
};

World& world() {
  static World w;
  return w;
}

Percentiles g_curl;
double g_curl_cpu = 0;

void report(benchmark::State& state, std::vector<double> micros, double cpu_us, bool baseline) {
  const Percentiles p = percentiles(std::move(micros));
  const double per_connection = state.iterations() > 0 ? cpu_us / static_cast<double>(state.iterations()) : 0.0;
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.counters["cpu_us_per_connection"] = per_connection;
  if (baseline) {
    g_curl = p;
    g_curl_cpu = per_connection;
  } else if (g_curl.p50 > 0 && g_curl_cpu > 0) {
    state.counters["p50_x_curl"] = p.p50 / g_curl.p50;
    state.counters["p99_x_curl"] = p.p99 / g_curl.p99;
    state.counters["cpu_x_curl"] = per_connection / g_curl_cpu;
  }
}

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_NewConnectionCurlOwnTrust(benchmark::State& state) {
  World& w = world();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, w.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, w.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ignore_body);
  std::vector<double> micros;
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double cpu = process_cpu_us() - cpu_before;
  curl_easy_cleanup(easy);
  report(state, std::move(micros), cpu, true);
}

void BM_NewConnectionHttpClient(benchmark::State& state) {
  World& w = world();
  auto client = tavrin::HttpClient::create({.extra_ca_pem = w.identity.certificate_pem});
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  std::vector<double> micros;
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    tavrin::HttpClientRequest request("GET", w.url);
    request.set_header("Connection", "close");
    const auto start = Clock::now();
    auto response = client->send_blocking(std::move(request));
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, std::move(micros), process_cpu_us() - cpu_before, false);
}

BENCHMARK(BM_NewConnectionCurlOwnTrust)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NewConnectionHttpClient)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
