#include "service_api/api_transport.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "process_frame/logger.h"
#include "service_api/api_guard.h"
#include "service_api/http_framing.h"

namespace service_api {

using Pistache::Tcp::Peer;

namespace {

// Requests handed on before the relay waits for their answers to be written.
constexpr int requests_per_batch = 32;
constexpr std::size_t read_chunk = 16384;
// How long a closing connection waits for the client to close after its last answer.
constexpr std::chrono::seconds linger_bound{2};

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + ":" + std::to_string(error_number);
}

// Queues `text` behind the answers already queued on the connection.
void send_text(const std::shared_ptr<Peer>& peer, const std::string& text) {
  peer->send(Pistache::RawBuffer(text, text.size()));
}

int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

api_transport::api_transport(const std::shared_ptr<Pistache::Tcp::Handler>& handler, api_limits limits,
                             const api_guard* guard)
    : Pistache::Tcp::Transport(handler), handler_(handler), limits_(limits), guard_(guard) {}

api_transport::~api_transport() {
  if (tick_fd_ >= 0) close(tick_fd_);
  if (evict_fd_ >= 0) close(evict_fd_);
}

void api_transport::adopt(const std::shared_ptr<Peer>& peer, std::shared_ptr<connection_activity> activity) {
  {
    mutex_lock lock(handover_mutex_);
    adopted_[peer->getID()] = std::move(activity);
  }
  handleNewPeer(peer);
}

void api_transport::evict(std::size_t peer_id) {
  {
    mutex_lock lock(handover_mutex_);
    to_evict_.push_back(peer_id);
  }
  const uint64_t one = 1;
  if (write(evict_fd_, &one, sizeof one) < 0) {
    Logger::plugin_server().error("Cannot ask an API worker to close a connection: %s", system_error_text(errno).c_str());
  }
}

std::shared_ptr<Pistache::Aio::Handler> api_transport::clone() const {
  return std::make_shared<api_transport>(handler_->clone(), limits_, guard_);
}

void api_transport::registerPoller(Pistache::Polling::Epoll& poller) {
  Pistache::Tcp::Transport::registerPoller(poller);
  tick_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (tick_fd_ < 0) throw std::runtime_error("timerfd_create: " + system_error_text(errno));
  // Idle connections are looked for a few times per time-out, at least once a second.
  auto period = std::min<std::chrono::milliseconds>(
      {limits_.idle_timeout / 4, limits_.header_timeout / 4, std::chrono::milliseconds(1000)});
  if (period.count() < 10) period = std::chrono::milliseconds(10);
  struct itimerspec tick_period {};
  tick_period.it_interval.tv_sec = period.count() / 1000;
  tick_period.it_interval.tv_nsec = (period.count() % 1000) * 1000000;
  tick_period.it_value = tick_period.it_interval;
  if (timerfd_settime(tick_fd_, 0, &tick_period, nullptr) != 0) {
    throw std::runtime_error("timerfd_settime: " + system_error_text(errno));
  }
  poller.addFd(tick_fd_, Pistache::Flags<Pistache::Polling::NotifyOn>(Pistache::Polling::NotifyOn::Read),
               Pistache::Polling::Tag(static_cast<uint64_t>(tick_fd_)));
  evict_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (evict_fd_ < 0) throw std::runtime_error("eventfd: " + system_error_text(errno));
  poller.addFd(evict_fd_, Pistache::Flags<Pistache::Polling::NotifyOn>(Pistache::Polling::NotifyOn::Read),
               Pistache::Polling::Tag(static_cast<uint64_t>(evict_fd_)));
}

std::chrono::steady_clock::time_point api_transport::pass_time() {
  if (!pass_time_) pass_time_ = std::chrono::steady_clock::now();
  return *pass_time_;
}

void api_transport::onReady(const Pistache::Aio::FdSet& fds) {
  pass_time_.reset();
  // The library keeps the unwritten answers by descriptor, and fails on a writable event for a
  // descriptor it holds none for. So it has the pass's events before any connection is closed,
  // and never those of a connection gone both ways: when a reset fails its write, it drops the
  // connection's answers but may still be watching it for writability.
  std::vector<Pistache::Polling::Event> for_the_library;
  std::vector<std::shared_ptr<Peer>> readable, gone;
  bool ticked = false;
  bool evicting = false;
  for (const auto& entry : fds) {
    const auto tag = entry.getTag();
    if (tag == Pistache::Polling::Tag(static_cast<uint64_t>(evict_fd_))) {
      uint64_t requests = 0;
      while (read(evict_fd_, &requests, sizeof requests) > 0) {
      }
      evicting = true;
      continue;
    }
    if (tag == Pistache::Polling::Tag(static_cast<uint64_t>(tick_fd_))) {
      uint64_t expirations = 0;
      while (read(tick_fd_, &expirations, sizeof expirations) > 0) {
      }
      ticked = true;
      continue;
    }
    Pistache::Polling::Event event(tag);
    const auto peer = peers.find(static_cast<Pistache::Fd>(tag.value()));
    if (peer != peers.end()) {
      if (entry.isHangup()) {
        gone.push_back(peer->second);
        continue;
      }
      if (entry.isReadable()) readable.push_back(peer->second);
      if (!entry.isWritable()) continue;
      event.flags.setFlag(Pistache::Polling::NotifyOn::Write);
    } else {
      if (entry.isReadable()) event.flags.setFlag(Pistache::Polling::NotifyOn::Read);
      if (entry.isWritable()) event.flags.setFlag(Pistache::Polling::NotifyOn::Write);
      if (entry.isHangup()) event.flags.setFlag(Pistache::Polling::NotifyOn::Hangup);
    }
    for_the_library.push_back(event);
  }

  // The library writes the queued answers here; a batch's marker lands in flushed_.
  if (!for_the_library.empty()) Pistache::Tcp::Transport::onReady(Pistache::Aio::FdSet(std::move(for_the_library)));
  while (!flushed_.empty()) {
    std::vector<std::size_t> ids;
    ids.swap(flushed_);
    for (std::size_t id : ids) {
      auto state = connections_.find(id);
      if (state == connections_.end()) continue;
      for (const auto& [fd, peer] : peers) {
        if (peer->getID() == id) {
          state->second.awaiting_flush = false;
          after_answers_written(peer, state->second);
          break;
        }
      }
    }
  }
  for (const auto& peer : readable) {
    if (still_served(peer)) serve(peer);
  }
  for (const auto& peer : gone) {
    if (still_served(peer)) close_now(peer);
  }
  if (evicting) close_evicted();
  if (ticked) close_idle_connections();
  pass_time_.reset();  // a read between passes would be stale
}

void api_transport::close_evicted() {
  std::vector<std::size_t> ids;
  {
    mutex_lock lock(handover_mutex_);
    ids.swap(to_evict_);
  }
  std::vector<std::shared_ptr<Peer>> closing;
  for (const auto& [fd, peer] : peers) {
    if (std::find(ids.begin(), ids.end(), peer->getID()) != ids.end()) closing.push_back(peer);
  }
  for (const auto& peer : closing) close_now(peer);
}

void api_transport::mark_idle(connection& state) {
  if (state.activity) state.activity->idle_since_ns.store(steady_ns(pass_time()));
}

bool api_transport::still_served(const std::shared_ptr<Peer>& peer) const {
  const auto found = peers.find(peer->fd());
  return found != peers.end() && found->second == peer;
}

api_transport::connection& api_transport::state_of(const std::shared_ptr<Peer>& peer) {
  auto found = connections_.find(peer->getID());
  if (found != connections_.end()) return found->second;
  connection& state = connections_[peer->getID()];
  state.since = pass_time();
  {
    mutex_lock lock(handover_mutex_);
    const auto adopted = adopted_.find(peer->getID());
    if (adopted != adopted_.end()) {
      state.activity = std::move(adopted->second);
      adopted_.erase(adopted);
    }
  }
  state.refused = state.activity && state.activity->refused_source;
  // A TLS handshake is timed like a request head: a client that stalls in it holds no place.
  if (peer->ssl() != nullptr) {
    state.head_begun = true;
    state.head_since = state.since;
  }
  return state;
}

void api_transport::serve(const std::shared_ptr<Peer>& peer) {
  connection& state = state_of(peer);
  // While answers are being written the socket is left unread: the edge is picked up again by
  // reading once they are written.
  if (state.awaiting_flush) return;
  read_available(peer, state);
  if (state.lingering) {
    if (state.input_ended) close_now(peer);
    return;
  }
  hand_on_requests(peer, state);
}

void api_transport::read_available(const std::shared_ptr<Peer>& peer, connection& state) {
  char buffer[read_chunk];
  // Enough for one whole request and the start of the next; the rest waits in the socket.
  // What a closing connection still sends is dropped, a bounded amount per pass.
  for (int reads = 0; !state.input_ended && state.pending.size() < limits_.max_request_size + read_chunk &&
                      !(state.closing && reads >= 64);
       ++reads) {
    const ssize_t got = receive(peer, buffer, sizeof buffer);
    if (got > 0) {
      if (!state.closing) state.pending.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of input, or a failed socket: answer what is complete, then close.
    state.input_ended = true;
  }
}

ssize_t api_transport::receive(const std::shared_ptr<Peer>& peer, char* buffer, std::size_t size) {
  SSL* session = static_cast<SSL*>(peer->ssl());
  if (session == nullptr) return recv(peer->fd(), buffer, size, 0);
  const bool handshaking = !SSL_is_init_finished(session);
  ERR_clear_error();
  const int got = SSL_read(session, buffer, static_cast<int>(size));
  if (got > 0) return got;
  const int error = SSL_get_error(session, got);
  // A handshake that wants to write finds room in a fresh socket; it is read on as data comes.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  // A client that closes before saying anything (a port probe) is no refusal; one that spoke
  // TLS badly, or not at all, or turned down the relay's certificate, is.
  const unsigned long queued = ERR_peek_error();
  const bool refusal = error == SSL_ERROR_SSL && ERR_GET_REASON(queued) != SSL_R_UNEXPECTED_EOF_WHILE_READING;
  Logger::plugin_server().debug("TLS read on API connection from %s ended: SSL error %d, %s, handshake %s",
                                peer->address().host().c_str(), error, ERR_reason_error_string(queued),
                                handshaking ? "under way" : "done");
  if (refusal && handshaking) {
    const std::string source = peer->address().host();
    const std::string reason = openssl_error_text("refused");
    uint64_t unlogged = 0;
    if (guard_ != nullptr && guard_->refuse(source, counters::refusal::tls_handshake, &unlogged)) {
      Logger::plugin_server().warn("API TLS handshake with %s failed: %s (%llu more since the last line)",
                                   source.c_str(), reason.c_str(), static_cast<unsigned long long>(unlogged));
    }
  }
  ERR_clear_error();
  return 0;  // closed (cleanly or not), or the handshake failed: the connection ends
}

void api_transport::hand_on_requests(const std::shared_ptr<Peer>& peer, connection& state) {
  hand_on_batch(peer, state);
  // What is left is the start of the next request: its head is timed from now. A TLS
  // handshake under way stays timed from the connection's start.
  const auto* session = static_cast<const SSL*>(peer->ssl());
  if (session != nullptr && !SSL_is_init_finished(session) && !state.closing) return;
  if (state.pending.empty() || state.closing) {
    state.head_begun = false;
  } else if (!state.head_begun) {
    state.head_begun = true;
    state.head_since = pass_time();
  }
}

void api_transport::hand_on_batch(const std::shared_ptr<Peer>& peer, connection& state) {
  int handed_on = 0;
  if (state.refused && !state.closing && !state.pending.empty()) {
    send_text(peer, http_framing::refusal_answer(403, "Source not allowed"));
    state.closing = true;
  }
  while (!state.closing && handed_on < requests_per_batch) {
    const http_framing::frame f =
        http_framing::next_request(state.pending.data(), state.pending.size(), limits_.max_request_size);
    if (f.kind == http_framing::verdict::incomplete) {
      state.pending.erase(0, f.skip);
      if (state.input_ended && !state.pending.empty()) {
        send_text(peer, http_framing::refusal_answer(400, "Incomplete request"));
        state.closing = true;
      }
      break;
    }
    if (f.kind == http_framing::verdict::refuse) {
      Logger::plugin_server().warn("API request from %s refused with %d: %s", peer->address().host().c_str(),
                                   f.status, f.reason.c_str());
      send_text(peer, http_framing::refusal_answer(f.status, f.reason));
      state.closing = true;
      break;
    }
    // One whole request: the library parses it, routes it and queues its answer.
    const std::string request = state.pending.substr(f.skip, f.length);
    state.pending.erase(0, f.skip + f.length);
    state.closing = f.close_after;
    state.head_begun = false;
    ++handed_on;
    handler_->onInput(request.data(), request.size(), peer);
  }
  if (state.closing) state.pending.clear();
  if (state.input_ended) state.closing = true;

  if (handed_on == 0 && !state.closing) return;
  // An empty write queued behind the answers: when it is done, they are all written. Until
  // then the library holds them by descriptor, so the connection is not idle for a time-out.
  state.awaiting_flush = true;
  state.since = pass_time();
  if (state.activity) state.activity->idle_since_ns.store(connection_activity::busy);
  const std::size_t id = peer->getID();
  peer->send(Pistache::RawBuffer(std::string(), 0))
      .then([this, id](ssize_t) { flushed_.push_back(id); },
            [this, id](std::exception_ptr) { flushed_.push_back(id); });
}

void api_transport::after_answers_written(const std::shared_ptr<Peer>& peer, connection& state) {
  if (state.closing) {
    if (!state.input_ended) {
      // TLS says it is done before TCP does, so that the client can tell an end from a cut.
      if (peer->ssl() != nullptr) SSL_shutdown(static_cast<SSL*>(peer->ssl()));
      ERR_clear_error();
      shutdown(peer->fd(), SHUT_WR);
      state.lingering = true;
      state.lingering_since = pass_time();
      read_available(peer, state);
    }
    if (state.input_ended) close_now(peer);
    return;
  }
  mark_idle(state);
  // Reading resumes only now: a head begun meanwhile is timed from here.
  if (state.head_begun) state.head_since = pass_time();
  read_available(peer, state);
  hand_on_requests(peer, state);
}

void api_transport::close_now(const std::shared_ptr<Peer>& peer) {
  connections_.erase(peer->getID());
  handler_->onDisconnection(peer);
  removePeer(peer);
}

void api_transport::close_idle_connections() {
  const auto now = pass_time();
  std::vector<std::shared_ptr<Peer>> idle, lingered, slow_heads;
  std::unordered_map<std::size_t, connection> live;
  for (const auto& [fd, peer] : peers) {
    connection& state = state_of(peer);
    if (state.lingering && now - state.lingering_since >= linger_bound) {
      lingered.push_back(peer);
    } else if (!state.lingering && now - state.since >= limits_.idle_timeout) {
      idle.push_back(peer);
    } else if (state.head_begun && !state.awaiting_flush && !state.closing &&
               now - state.head_since >= limits_.header_timeout &&
               state.pending.find("\r\n\r\n") == std::string::npos) {
      slow_heads.push_back(peer);
    } else {
      live.emplace(peer->getID(), std::move(state));
    }
  }
  connections_.swap(live);  // forgets the peers the library has already let go
  for (const auto* ending : {&idle, &lingered, &slow_heads}) {
    for (const auto& peer : *ending) {
      handler_->onDisconnection(peer);
      removePeer(peer);
    }
  }
  if (!slow_heads.empty()) {
    Logger::plugin_server().info("Closed %zu API connection(s) whose request head was not complete in %lld ms",
                                 slow_heads.size(), static_cast<long long>(limits_.header_timeout.count()));
  }
  if (!idle.empty()) {
    Logger::plugin_server().info("Closed %zu API connection(s) that completed no request in %lld ms", idle.size(),
                                 static_cast<long long>(limits_.idle_timeout.count()));
  }
}

}  // namespace service_api
