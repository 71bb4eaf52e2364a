// The lane pool: the connections one client keeps alive on one lane, the buffers an idle one gives back, the
// sweep that closes those past their idle limit, and the pool each lane's client uses (see
// http_client_lane.hpp).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/ssl.h>

#include "core/http_client_lane.hpp"
#include "core/http_client_lane_detail.hpp"
#include "core/runtime_lane.hpp"

namespace tavrin::http_client_impl {

using tcp = asio::ip::tcp;

namespace {

// Whether a kept connection is still open and has nothing unasked waiting on it: an upstream that closed it
// meanwhile has sent its end, which is waiting to be read.
bool still_open(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// What an idle connection may keep of its memory buffers.
constexpr std::size_t kKeptWhileIdle = 4 * 1024;

// The room a memory buffer has made for its bytes, which it keeps once emptied.
std::size_t memory_bio_size(BIO* bio) {
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio, &memory);
  return memory == nullptr ? 0 : memory->max;
}

}  // namespace

void release_buffers(LaneConnection& connection) {
  // A kept connection may wait long for its next request, and a pool keeps many: it waits holding none of
  // the buffers its last answer grew. The next exchange makes them again.
  if (connection.buffer.size() == 0) connection.buffer.shrink_to_fit();
  LaneTls* tls = connection.tls.get();
  if (tls == nullptr || tls->ssl == nullptr) return;
  tls->incoming.release();
  if (BIO_ctrl_pending(tls->in) > 0 || BIO_ctrl_pending(tls->out) > 0 || SSL_pending(tls->ssl) > 0) return;
  (void)SSL_free_buffers(tls->ssl);  // refused only while a record is under way
  // An emptied memory buffer keeps its largest size: the pair is made anew once one grew past what a usual
  // small exchange needs, and kept otherwise, so that the next request does not make it again.
  if (memory_bio_size(tls->in) <= kKeptWhileIdle && memory_bio_size(tls->out) <= kKeptWhileIdle) return;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return;
  }
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(tls->ssl, in, out);  // frees the old pair
  tls->in = in;
  tls->out = out;
}

std::shared_ptr<LaneConnection> LanePool::take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& kept = it->second;
  const auto now = LaneClock::now();
  while (!kept.empty()) {
    std::shared_ptr<LaneConnection> connection = std::move(kept.back());
    kept.pop_back();
    --idle_count_;
    if (now - connection->idle_since < limit_for(*connection) && still_open(connection->socket)) return connection;
    close_connection(*connection);
  }
  return nullptr;
}

void LanePool::give(std::shared_ptr<LaneConnection> connection) {
  if (closed_ || idle_count_ >= kMaxLaneIdleConnections) {
    close_connection(*connection);
    return;
  }
  // A connection taken again soon keeps its buffers; the sweep gives them back once it has idled a while.
  connection->holds_buffers = buffers_kept_ > LaneClock::duration::zero();
  if (!connection->holds_buffers) release_buffers(*connection);
  ++idle_count_;
  const LaneClock::time_point due = next_sweep(*connection);
  idle_[connection->key].push_back(std::move(connection));
  // The armed sweep covers a connection due after it (the usual case: one limit for all), so a connection
  // given back at each request arms the timer about once per limit.
  if (sweeping_ && sweep_at_ <= due) return;
  arm_sweep();
}

LaneClock::time_point LanePool::next_sweep(const LaneConnection& connection) const {
  const LaneClock::time_point expires = connection.idle_since + limit_for(connection);
  return connection.holds_buffers ? std::min(expires, connection.idle_since + buffers_kept_) : expires;
}

void LanePool::arm_sweep() {
  if (closed_ || idle_count_ == 0) return;
  std::optional<LaneClock::time_point> earliest;
  for (const auto& [key, kept] : idle_) {
    for (const auto& connection : kept) {
      const LaneClock::time_point due = next_sweep(*connection);
      if (!earliest || due < *earliest) earliest = due;
    }
  }
  if (!earliest || (sweeping_ && sweep_at_ <= *earliest)) return;
  sweeping_ = true;
  sweep_at_ = *earliest;
  sweep_.expires_at(*earliest);  // a sweep armed for later is replaced
  sweep_.async_wait([weak = weak_from_this(), generation = ++sweep_generation_](ErrorCode ec) {
    const auto pool = weak.lock();
    if (!pool || generation != pool->sweep_generation_) return;
    pool->sweeping_ = false;
    if (ec || pool->closed_) return;
    pool->sweep();
  });
}

void LanePool::sweep() {
  const auto now = LaneClock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [&](const std::shared_ptr<LaneConnection>& connection) {
      if (now - connection->idle_since < limit_for(*connection)) {
        if (connection->holds_buffers && now - connection->idle_since >= buffers_kept_) {
          connection->holds_buffers = false;
          release_buffers(*connection);
        }
        return false;
      }
      close_connection(*connection);
      --idle_count_;
      return true;
    });
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
  arm_sweep();
}

LanePool::~LanePool() {
  close();
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
}

void LanePool::close() {
  closed_ = true;
  const std::vector<LaneExchange*> active(active_.begin(), active_.end());
  for (LaneExchange* exchange : active) stop(*exchange, shutting_down_error());
  for (auto& [key, kept] : idle_) {
    for (auto& connection : kept) close_connection(*connection);
  }
  idle_.clear();
  idle_count_ = 0;
  sweep_.cancel();
}

bool LanePoolHost::add(const std::shared_ptr<LanePool>& pool) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  std::erase_if(pools_, [](const std::weak_ptr<LanePool>& entry) { return entry.expired(); });
  pools_.push_back(pool);
  return true;
}

void LanePoolHost::shutdown() {
  std::vector<std::weak_ptr<LanePool>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open.swap(pools_);
  }
  for (const auto& entry : open) {
    if (auto pool = entry.lock()) pool->close();
  }
}

std::shared_ptr<LanePool> lane_pool_for(ClientState& client, const Executor& caller) {
  if (!runs_on_runtime_lane(caller)) return nullptr;
  const Executor lane = pool_executor(caller);
  LanePoolHost& host = asio::use_service<LanePoolHost>(asio::query(lane, asio::execution::context));
  std::lock_guard lock(client.engines_mutex);
  std::erase_if(client.lane_pools, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [context, pool] : client.lane_pools) {
    if (!context.owner_before(host.token) && !host.token.owner_before(context)) {
      return pool->closed() ? nullptr : pool;
    }
  }
  auto pool = std::make_shared<LanePool>(lane, client.config.lane_idle_limit, client.config.lane_buffers_kept);
  if (!host.add(pool)) return nullptr;
  client.lane_pools.emplace_back(host.token, pool);
  return pool;
}

}  // namespace tavrin::http_client_impl
