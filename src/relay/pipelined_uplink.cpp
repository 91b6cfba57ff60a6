#include "relay/pipelined_uplink.h"

#include <algorithm>
#include <cstring>

#include "process_frame/logger.h"
#include "utils/relay_metrics.h"
#include "relay/uplink_socket_reserve.h"

namespace amf_application {

namespace {

constexpr int poll_bound_ms = 1000;  // a bound only: hand-overs and stop wake the poll at once
constexpr std::size_t initial_kept_amfs = 16;  // AMFs whose connections the cache holds at first

uint64_t key_of(uint32_t assoc_id, uint16_t stream) { return static_cast<uint64_t>(assoc_id) << 16 | stream; }

}  // namespace

pipelined_uplink::pipelined_uplink(const pipelined_settings& settings, amf_picker& picker, association_reads reads,
                                   outcome_listener outcomes)
    : settings(settings), picker(picker), reads(std::move(reads)), outcomes(std::move(outcomes)) {}

pipelined_uplink::~pipelined_uplink() {
  if (thread.joinable()) {
    stopping = true;
    curl_multi_wakeup(multi);
    thread.join();
  }
  for (auto& entry : streams) {
    if (entry.second.easy == nullptr) continue;
    curl_multi_remove_handle(multi, entry.second.easy);
    curl_easy_cleanup(entry.second.easy);
  }
  for (CURL* easy : idle_handles) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

int pipelined_uplink::start() {
  init_curl_once();
  multi = curl_multi_init();
  headers = uplink_headers();
  if (multi == nullptr || headers == nullptr) {
    Logger::plugin_sbi().error("Cannot set up the pipelined uplink: out of memory");
    return -1;
  }
  if (settings.http2) {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(settings.streams_per_amf));
  } else {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(settings.connections_per_amf));
  }
  kept_amfs = initial_kept_amfs;
  keep_connections_for(kept_amfs);
  try {
    thread = std::thread(&pipelined_uplink::run, this);
  } catch (const std::system_error& e) {
    Logger::plugin_sbi().error("Cannot start the pipelined uplink thread: %s", e.what());
    return -1;
  }
  return 0;
}

// Under HTTP/2 one exchange opens the connection to an AMF; the others join it once it has
// carried an answer.
uint32_t pipelined_uplink::exchange_limit(const amf_slot& amf) const {
  if (!settings.http2) return settings.connections_per_amf;
  return amf.http2_up ? settings.streams_per_amf : 1;
}

// This libcurl sets up a second HTTP/2 session on a kept connection that it opened with prior
// knowledge, which fails the exchange. So only the exchange that opens a connection asks for
// prior knowledge; the others ask for HTTP/2 plainly, which makes libcurl take the open
// connection, and are kept from opening one of their own (which would start with HTTP/1.1).
curl_socket_t pipelined_uplink::refuse_new_socket(void* data, curlsocktype, struct curl_sockaddr*) {
  static_cast<exchange*>(data)->wanted_new_connection = true;
  return CURL_SOCKET_BAD;
}

void pipelined_uplink::handle_receive(tagbstring* message, uint32_t assoc_id, uint16_t stream, uint16_t, uint16_t) {
  auto ex = std::make_unique<exchange>();
  const amf_chooser choose = [&](const uplink_route& route, std::string& address) {
    if (!picker.pick(route, ex->choice)) return false;
    address = ex->choice.address;
    return true;
  };
  uplink_request request;
  if (!prepare_uplink(message, assoc_id, stream, settings.amf_port, choose, request)) return;
  ex->route.counter = request.counter;
  ex->route.assoc_id = assoc_id;
  ex->route.stream = stream;
  ex->url = std::move(request.url);
  ex->body = std::move(request.body);

  {
    std::lock_guard<std::mutex> lock(inbox_mutex);
    inbox.push_back(std::move(ex));
    held_count.fetch_add(1, std::memory_order_relaxed);
    association_room& room = rooms[assoc_id];
    ++room.held;
    if (room.held >= settings.queue_limit && !room.paused) {
      room.paused = true;
      Logger::plugin_sbi().info("Association %u holds %u uplink messages: its reads pause", assoc_id, room.held);
      if (reads.pause) reads.pause(assoc_id);
    }
  }
  curl_multi_wakeup(multi);
}

void pipelined_uplink::release_room(uint32_t assoc_id) {
  std::lock_guard<std::mutex> lock(inbox_mutex);
  held_count.fetch_sub(1, std::memory_order_relaxed);
  auto at = rooms.find(assoc_id);
  if (at == rooms.end()) return;
  association_room& room = at->second;
  --room.held;
  if (room.paused && room.held <= settings.queue_limit / 2) {
    room.paused = false;
    Logger::plugin_sbi().info("Association %u holds %u uplink messages: its reads resume", assoc_id, room.held);
    if (reads.resume) reads.resume(assoc_id);
  }
  if (room.held == 0 && !room.paused) rooms.erase(at);
}

void pipelined_uplink::log_held_at_exit() {
  stopping = true;
  curl_multi_wakeup(multi);
  std::lock_guard<std::mutex> lock(progress_mutex);
  const long long in_flight_now = in_flight(), waiting_now = waiting();
  Logger::plugin_sbi().info("Exit with %lld uplink messages held, not forwarded: %lld waiting, %lld sent without an answer",
                            waiting_now + in_flight_now, waiting_now, in_flight_now);
}

void pipelined_uplink::run() {
  for (;;) {
    std::unique_lock<std::mutex> working(progress_mutex);
    if (stopping.load()) return;
    take_inbox();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* done = curl_multi_info_read(multi, &left)) {
      if (done->msg != CURLMSG_DONE) continue;
      char* key = nullptr;
      curl_easy_getinfo(done->easy_handle, CURLINFO_PRIVATE, &key);
      finish_exchange(reinterpret_cast<stream_key>(key), done->data.result);
    }
    // Ended here rather than where they failed, so that no loop over a slot or a stream is
    // changed under its feet.
    while (!not_started.empty()) {
      std::pair<stream_key, CURLcode> failed = not_started.back();
      not_started.pop_back();
      finish_exchange(failed.first, failed.second);
    }
    working.unlock();
    curl_multi_poll(multi, nullptr, 0, not_started.empty() ? poll_bound_ms : 0, nullptr);
  }
}

void pipelined_uplink::take_inbox() {
  std::vector<std::unique_ptr<exchange>> taken;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex);
    taken.swap(inbox);
  }
  for (std::unique_ptr<exchange>& ex : taken) {
    const stream_key key = key_of(ex->route.assoc_id, ex->route.stream);
    stream_queue& queue = streams[key];
    exchange* added = ex.get();
    if (queue.tail == nullptr) {
      queue.head = std::move(ex);
    } else {
      queue.tail->next = std::move(ex);
    }
    queue.tail = added;
    if (queue.head.get() == added) make_ready(key);
  }
}

// libcurl's cache of idle connections must hold every AMF's, or it closes some between
// exchanges and the next exchange has to open one again.
void pipelined_uplink::keep_connections_for(std::size_t amf_count) {
  const std::size_t per_amf = settings.http2 ? 1 : settings.connections_per_amf;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(per_amf * amf_count));
}

// The head of `key` goes to its AMF now, or waits there for room.
void pipelined_uplink::make_ready(stream_key key) {
  stream_queue& queue = streams[key];
  exchange& head = *queue.head;
  auto found = amfs.find(head.choice.address);
  if (found == amfs.end()) {
    found = amfs.emplace(head.choice.address, amf_slot()).first;
    if (amfs.size() > kept_amfs) {
      kept_amfs = amfs.size();
      keep_connections_for(kept_amfs);
    }
  }
  amf_slot& amf = found->second;
  if (amf.exchanges < exchange_limit(amf)) {
    start_exchange(key, head);
  } else {
    amf.waiting.push_back(key);
  }
}

void pipelined_uplink::start_exchange(stream_key key, exchange& head) {
  CURL* easy = nullptr;
  if (!idle_handles.empty()) {
    easy = idle_handles.back();
    idle_handles.pop_back();
  } else {
    easy = curl_easy_init();
  }
  head.wanted_new_connection = false;
  amf_slot& amf = amfs[head.choice.address];
  ++amf.exchanges;
  in_flight_count.fetch_add(1, std::memory_order_relaxed);
  if (easy == nullptr) {
    Logger::plugin_sbi().error("Cannot make a transfer for %s: out of memory", head.url.c_str());
    not_started.emplace_back(key, CURLE_OUT_OF_MEMORY);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(key));
  exchange_options options;
  options.url = head.url;
  options.body = &head.body;
  options.headers = headers;
  options.source = &head.source;
  set_exchange_options(easy, options);
  if (settings.http2) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(amf.http2_up ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, amf.http2_up ? refuse_new_socket : nullptr);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &head);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    use_uplink_socket_reserve(easy);  // still reaches the AMF when descriptors have run out
  }
  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    Logger::plugin_sbi().error("Cannot start the transfer for %s: %s", head.url.c_str(), curl_multi_strerror(added));
    idle_handles.push_back(easy);
    not_started.emplace_back(key, CURLE_FAILED_INIT);
    return;
  }
  streams[key].easy = easy;
}

// The head of `key` has its outcome: an answer, a failure after it went out, or a connection
// that was refused or never made, after which it goes to the next AMF.
void pipelined_uplink::finish_exchange(stream_key key, CURLcode code) {
  stream_queue& queue = streams[key];
  exchange& head = *queue.head;
  exchange_result result{-1, code, false, {}};  // no transfer could be made
  if (queue.easy != nullptr) {
    result = read_result(queue.easy, code, &head.source);
    curl_multi_remove_handle(multi, queue.easy);
    idle_handles.push_back(queue.easy);
    queue.easy = nullptr;
  }
  in_flight_count.fetch_sub(1, std::memory_order_relaxed);
  const std::string address = head.choice.address;
  amf_slot& amf = amfs[address];
  --amf.exchanges;
  if (head.wanted_new_connection) {
    // The HTTP/2 connection is gone and nothing was sent: open a new one for this message.
    amf.http2_up = false;
    make_ready(key);
    start_waiting(address);
    return;
  }
  if (settings.http2 && result.status > 0) amf.http2_up = true;

  // Nothing went out: no AMF can have taken the message, so another may.
  const exchange_outcome outcome = classify(result);
  if (nothing_sent(outcome) && outcome != exchange_outcome::not_started) {
    amf_choice next = head.choice;
    if (picker.pick_again(head.route, next)) {
      record_outcome(address, head.url, result, outcome_lines::retry, outcomes);
      head.choice = next;
      head.url = amf_uplink_url(head.choice.address, settings.amf_port, head.route.assoc_id, head.route.stream);
      Logger::plugin_sbi().debug("Send N2 message to AMF , AMF URL %s", head.url.c_str());
      make_ready(key);
      start_waiting(address);
      return;
    }
    record_outcome(address, head.url, result, outcome_lines::uplink, outcomes);
    Logger::plugin_sbi().error("No AMF took the uplink message of association %u, stream %u: dropped",
                               head.route.assoc_id, static_cast<unsigned>(head.route.stream));
    relay_metrics.uplink_dropped.add({counters::uplink_drop::every_amf_refused});
  } else {
    record_outcome(address, head.url, result, outcome_lines::uplink, outcomes);
    picker.exchanged(head.route, head.choice, result.status, outcome == exchange_outcome::timed_out);
  }
  complete_head(key);
  start_waiting(address);
}

// The head of `key` is done with: the next message of the stream becomes its head.
void pipelined_uplink::complete_head(stream_key key) {
  auto at = streams.find(key);
  stream_queue& queue = at->second;
  const uint32_t assoc_id = queue.head->route.assoc_id;
  std::unique_ptr<exchange> done = std::move(queue.head);
  queue.head = std::move(done->next);
  if (!queue.head) {
    streams.erase(at);
  } else {
    make_ready(key);
  }
  release_room(assoc_id);
}

// Room was freed at `address`: streams waiting there go on, oldest first.
void pipelined_uplink::start_waiting(const std::string& address) {
  auto at = amfs.find(address);
  if (at == amfs.end()) return;
  while (!at->second.waiting.empty() && at->second.exchanges < exchange_limit(at->second)) {
    const stream_key key = at->second.waiting.front();
    at->second.waiting.pop_front();
    start_exchange(key, *streams[key].head);
  }
}

}  // namespace amf_application
