/*
 * Accepts API connections on one thread and deals them out to the HTTP workers. The handler must
 * be set before the loop starts; binding may happen earlier or is done on the way in. Each
 * accepted connection passes the cap, then the source check, then optional TLS setup, and is
 * handed to a worker along with an activity record. The accept loop and the worker share that
 * record: it tells the loop how long the connection has been idle, and tells the worker whether
 * the source was refused. An eventfd wakes the loop when it is to stop.
 */
#include "service_api/api_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <pistache/peer.h>

#include "process_frame/logger.h"
#include "service_api/http_framing.h"

namespace service_api {

namespace {

constexpr int listen_backlog = 128;  // the HTTP library's own default

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + ":" + std::to_string(error_number);
}

// Accept failures that go away only once the process or the system has resources again.
bool accept_error_is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accept failures of one connection (it went away before it was taken, or a signal came).
bool accept_error_is_transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
         err == EPERM || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
         err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

}  // namespace

api_listener::api_listener(Pistache::Address address) : address_(std::move(address)) {}

// Closes the descriptors only and stops nothing: serve() polls both, so it must have returned
// first.
api_listener::~api_listener() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void api_listener::init(std::size_t workers, api_limits limits, uint32_t max_connections) {
  // At least one worker, since accept_one() takes a remainder by the number of transports.
  workers_ = std::max<std::size_t>(workers, 1);
  limits_ = limits;
  max_connections_ = max_connections;
}

void api_listener::set_handler(std::shared_ptr<Pistache::Http::Handler> handler) { handler_ = std::move(handler); }

void api_listener::bind() {
  // A repeated call does nothing, so a caller can bind early, read port(), and then call serve(),
  // which binds again.
  if (listen_fd_ >= 0) return;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Host and port must be numeric, so no name lookup can delay the start. AF_UNSPEC admits IPv4
  // and IPv6 alike.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const std::string port_text = address_.port().toString();
  const int lookup = getaddrinfo(address_.host().c_str(), port_text.c_str(), &hints, &found);
  if (lookup != 0) throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(lookup));

  const char* step = "socket";
  // errno is saved at the failing step, because freeaddrinfo() and close() below may overwrite it.
  int error_number = 0;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error_number = errno;
  } else {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      step = "setsockopt";
      error_number = errno;
    } else if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      step = "bind";
      error_number = errno;
    } else if (listen(fd, listen_backlog) != 0) {
      step = "listen";
      error_number = errno;
    }
  }
  freeaddrinfo(found);
  if (error_number != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error(std::string(step) + ": " + system_error_text(error_number));
  }
  listen_fd_ = fd;
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) throw std::runtime_error("eventfd: " + system_error_text(errno));
}

uint16_t api_listener::port() const {
  struct sockaddr_storage bound {};
  socklen_t length = sizeof bound;
  // Returns 0 while nothing is bound. When port 0 was asked for, getsockname() gives the port the
  // system chose.
  if (listen_fd_ < 0 || getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
}

void api_listener::serve() {
  if (!handler_) throw std::runtime_error("Must call set_handler() prior to serve()");
  bind();
  reactor_ = Pistache::Aio::Reactor::create();
  reactor_->init(Pistache::Aio::AsyncContext(workers_));
  // The reactor makes a copy of this transport for each worker, and handlers() returns those
  // copies. Handler, limits and guard are taken here, so setting them later does not reach the
  // workers.
  const auto key = reactor_->addHandler(std::make_shared<api_transport>(handler_, limits_, guard_));
  transports_ = reactor_->handlers(key);
  reactor_->run();

  struct pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    const int ready = poll(watched, 2, -1);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll: " + system_error_text(errno));
    // Stop is checked before the listening socket, so connections still waiting cannot delay a
    // shutdown.
    if (watched[1].revents != 0) break;
    if (ready > 0 && (watched[0].revents & POLLIN) != 0) accept_one();
  }
  reactor_->shutdown();
}

void api_listener::shutdown() {
  // Before bind() there is no eventfd and the call has no effect. Between bind() and serve() the
  // written value stays, so the loop ends on its first pass.
  if (stop_fd_ < 0) return;
  const uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    Logger::plugin_server().error("Cannot stop the API accept loop: %s", system_error_text(errno).c_str());
  }
}

bool api_listener::rest(int milliseconds) {
  struct pollfd stop = {stop_fd_, POLLIN, 0};
  // Waiting on the stop descriptor instead of sleeping lets shutdown() cut the rest short. The
  // value is not read here, so the loop in serve() still sees it.
  return poll(&stop, 1, milliseconds) == 0;
}

std::size_t api_listener::open_connections() {
  // The list holds only weak references, so a connection the workers have released drops out here.
  // One marked evicted may still exist for a moment but no longer counts: with a cap of 2 and two
  // open, an eviction leaves 1 and the new connection makes 2 again.
  served_.erase(std::remove_if(served_.begin(), served_.end(),
                               [](const served_connection& c) { return c.peer.expired(); }),
                served_.end());
  std::size_t open = 0;
  for (const served_connection& c : served_) open += c.activity->evicted.load() ? 0 : 1;
  return open;
}

bool api_listener::evict_longest_idle() {
  served_connection* oldest = nullptr;
  // Starting from `busy` with a strict comparison means a connection marked busy is never picked.
  // If none is below it, `oldest` stays null and the caller refuses the new connection.
  int64_t oldest_since = connection_activity::busy;
  for (served_connection& c : served_) {
    if (c.activity->evicted.load()) continue;
    const int64_t since = c.activity->idle_since_ns.load();
    if (since < oldest_since) {
      oldest_since = since;
      oldest = &c;
    }
  }
  if (oldest == nullptr) return false;
  const auto peer = oldest->peer.lock();
  if (!peer) return true;  // gone meanwhile: its place is free
  // Marked here, not when the worker gets to it, so that the next count leaves it out and the next
  // search cannot pick it twice.
  oldest->activity->evicted.store(true);
  oldest->worker->evict(peer->getID());
  ++evictions_;
  return true;
}

bool api_listener::source_allowed(const struct sockaddr* from) {
  if (guard_ == nullptr || !guard_->allowed) return true;
  const std::optional<IpAddress> source = IpAddress::from_sockaddr(from);
  // With a list set, an address that cannot be read is refused as well.
  if (source && guard_->allowed->allows(*source)) return true;
  const std::string text = source ? source->text() : std::string("an unknown address");
  uint64_t unlogged = 0;
  if (guard_->refuse(text, counters::refusal::source, &unlogged)) {
    Logger::plugin_server().warn("API connection from %s refused with 403: not in PLUGIN.API.ALLOWED_SOURCES (%llu more since the last line)",
                                 text.c_str(), static_cast<unsigned long long>(unlogged));
  }
  return false;
}

void api_listener::accept_one() {
  struct sockaddr_storage from {};
  socklen_t from_length = sizeof from;
  const int fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&from), &from_length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // errno is copied before logging, which may change it.
    const int error_number = errno;
    if (accept_error_is_transient(error_number)) return;
    if (!exhausted_) {
      Logger::plugin_server().error("Cannot accept an API connection: %s; accepting again every %d ms",
                                    system_error_text(error_number).c_str(), api_accept_rest_ms);
    }
    // Only exhaustion is remembered, so it is logged once until an accept succeeds; another
    // unexpected failure is logged each time.
    exhausted_ = accept_error_is_exhaustion(error_number);
    rest(api_accept_rest_ms);  // an unexpected failure rests too, so that it cannot spin
    return;
  }
  if (exhausted_) {
    Logger::plugin_server().info("Accepting API connections again");
    exhausted_ = false;
  }

  // At the cap, the connection idle longest makes room.
  if (open_connections() >= max_connections_ && evict_longest_idle()) {
    if (evictions_ == 1 || evictions_ % 1000 == 0) {
      Logger::plugin_server().warn("API connections at the cap of %u: closed the one idle longest for a new one (%zu so far)",
                                   max_connections_, evictions_);
    }
  } else if (open_connections() >= max_connections_) {
    // Over the cap: a clear answer, best effort, without holding the descriptor.
    const std::string answer =
        http_framing::refusal_answer(503, "Too many API connections (" + std::to_string(max_connections_) + ")");
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // The client is gone already; nothing more to tell it.
    }
    close(fd);
    if (!over_cap_) {
      Logger::plugin_server().warn("API connection refused: %u connections are open already", max_connections_);
    }
    over_cap_ = true;
    return;
  }
  over_cap_ = false;

  const Pistache::Address source = Pistache::Address::fromUnix(reinterpret_cast<struct sockaddr*>(&from));
  // A refused source is not closed here: the flag travels in the activity record to the worker.
  const bool refused = !source_allowed(reinterpret_cast<struct sockaddr*>(&from));
  std::shared_ptr<Pistache::Tcp::Peer> peer;
  if (guard_ != nullptr && guard_->tls != nullptr) {
    SSL* session = guard_->tls->new_session();
    if (session == nullptr || SSL_set_fd(session, fd) != 1) {
      if (session != nullptr) SSL_free(session);
      // No peer owns the descriptor yet, so it must be closed by hand, and the session freed if
      // there is one.
      close(fd);
      return;
    }
    SSL_set_accept_state(session);  // the handshake runs on the worker, as the first bytes come
    peer = Pistache::Tcp::Peer::CreateSSL(fd, source, session);
  } else {
    peer = Pistache::Tcp::Peer::Create(fd, source);
  }
  // Round robin: with 3 workers, connections go to 0, 1, 2, then 0 again. The cast holds because
  // serve() registered an api_transport under this key.
  auto transport = std::static_pointer_cast<api_transport>(transports_[next_transport_++ % transports_.size()]);
  auto activity = std::make_shared<connection_activity>();
  // Idle time starts at accept, so a client that connects and sends nothing can be evicted too.
  activity->idle_since_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  activity->refused_source = refused;
  // Recorded before adopt(), which takes over this function's reference to the activity.
  served_.push_back({peer, activity, transport});
  transport->adopt(peer, std::move(activity));
}

}  // namespace service_api
