#include "relay/pipelined_uplink.h"

#include <algorithm>
#include <stdexcept>

#include "process_frame/logger.h"

namespace amf_application {

namespace {

// The waiting heads are asked about again at least this often; hand-overs, wake-ups and stop
// wake the engine at once.
constexpr int sweep_ms = 1000;
constexpr std::size_t initial_kept_amfs = 16;  // AMFs whose connections the cache holds at first
// Finished messages kept for the receiver to fill again, at most: it then allocates none in
// the steady state, and the uplink thread frees none of its memory (a free into another
// thread's malloc arena contends for that arena's lock).
constexpr std::size_t spare_limit = 1024;

// Exchanges that sent nothing, at most, before a message is given up: each AMF of the list may
// fail it twice before the request went out (a refusing one is not asked again), and two more
// go to the list's change: a message that an AMF removed since turned away has its full share.
uint32_t attempt_limit(std::size_t list_size) { return static_cast<uint32_t>(2 * list_size + 2); }

}  // namespace

pipelined_uplink::pipelined_uplink(const pipelined_settings& settings, const uplink_links& links, amf_picker& picker,
                                   association_reads reads, outcome_listener outcomes)
    : settings(settings), links(links), picker(picker), reads(std::move(reads)), outcomes(std::move(outcomes)) {
  if (links.counts == nullptr) throw std::invalid_argument("the pipelined uplink needs the relay's counter set");
}

pipelined_uplink::~pipelined_uplink() {
  if (thread.joinable()) {
    stopping = true;
    loop->ring();
    thread.join();
  }
  if (loop) loop->detach();  // the transfers end without asking it to watch anything
  std::vector<CURL*> running;
  for (auto& entry : queues) {
    if (entry.second.easy != nullptr) running.push_back(entry.second.easy);
  }
  close_transfers(multi, running, idle_handles, headers);
  loop.reset();  // after the transfers: their connections close through it
}

int pipelined_uplink::start() {
  init_curl_once();
  multi = curl_multi_init();
  headers = uplink_headers();
  if (multi == nullptr || headers == nullptr) {
    Logger::plugin_sbi().error("Cannot set up the pipelined uplink: out of memory");
    return -1;
  }
  set_multi_limits(multi, settings.http2,
                   static_cast<long>(settings.http2 ? settings.streams_per_amf : settings.connections_per_amf));
  loop = std::make_unique<curl_socket_loop>(multi, !settings.http2);
  if (loop->open(sweep_ms) != 0) {
    Logger::plugin_sbi().error("Cannot set up the pipelined uplink: no event loop");
    return -1;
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

// Under HTTP/2 one exchange opens the connection to an AMF; the others join it once that
// connection has carried a request and its exchange ended. (Joining earlier would lose what an
// overloaded AMF refuses on a joined stream: this libcurl cannot tell that from a reset.) An AMF
// that has not answered yet, or failed since, takes only unproven_limit at once: a silent one
// holds few messages while the failures that eject it are counted.
uint32_t pipelined_uplink::exchange_limit(const amf_slot& amf) const {
  uint32_t limit = settings.connections_per_amf;
  if (settings.http2) limit = amf.http2_up ? settings.streams_per_amf : 1;
  return amf.proven ? limit : std::min(limit, std::max<uint32_t>(settings.unproven_limit, 1));
}

void pipelined_uplink::handle_receive(tagbstring* bytes, uint32_t assoc_id, uint16_t stream, uint16_t, uint16_t) {
  uplink_request request;
  const uplink_route route = begin_uplink(links, bytes, assoc_id, stream, request);
  if (picker.list().empty()) {
    drop_for_no_amf(*links.counts, bstr_length(bytes), assoc_id, stream);
    return;
  }
  std::unique_ptr<message> held = take_spare();
  held->bytes.assign(route.bytes, route.bytes + route.length);
  held->route = route;
  held->route.bytes = held->bytes.data();
  held->key = picker.order_of(held->route);
  held->body = std::move(request.body);
  held->read_at = request.time_stamp;

  {
    mutex_lock lock(inbox_mutex);
    held->handed_before = last_held;
    held->handed_after = nullptr;
    (last_held != nullptr ? last_held->handed_after : first_held) = held.get();
    last_held = held.get();
    inbox.push_back(std::move(held));
    held_count.fetch_add(1, std::memory_order_relaxed);
    association_room& room = rooms[assoc_id];
    ++room.held;
    if (room.held >= settings.queue_limit && !room.paused) {
      room.paused = true;
      Logger::plugin_sbi().info("Association %u holds %u uplink messages: its reads pause", assoc_id, room.held);
      if (reads.pause) reads.pause(assoc_id);
    }
  }
  if (loop) loop->ring();
}

void pipelined_uplink::wake() {
  woken = true;
  if (loop) loop->ring();
}

std::unique_ptr<pipelined_uplink::message> pipelined_uplink::take_spare() {
  {
    mutex_lock lock(inbox_mutex);
    if (!spares.empty()) {
      std::unique_ptr<message> spare = std::move(spares.back());
      spares.pop_back();
      return spare;
    }
  }
  return std::make_unique<message>();
}

void pipelined_uplink::release_room(std::unique_ptr<message> done) {
  const uint32_t assoc_id = done->route.assoc_id;
  done->choice.address.clear();
  done->choice.refused_by.clear();
  done->choice.attempts = 0;
  mutex_lock lock(inbox_mutex);
  held_count.fetch_sub(1, std::memory_order_relaxed);
  (done->handed_before != nullptr ? done->handed_before->handed_after : first_held) = done->handed_after;
  (done->handed_after != nullptr ? done->handed_after->handed_before : last_held) = done->handed_before;
  done->handed_before = done->handed_after = nullptr;
  if (spares.size() < spare_limit) spares.push_back(std::move(done));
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

double pipelined_uplink::oldest_held_seconds() {
  mutex_lock lock(inbox_mutex);
  if (first_held == nullptr) return 0;
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<int64_t>(0, now_us - first_held->read_at) / 1e6;
}

void pipelined_uplink::log_held_at_exit() {
  stopping = true;
  if (loop) loop->ring();
  mutex_lock lock(progress_mutex);
  log_held(waiting(), in_flight());
}

void pipelined_uplink::halt() {
  stopping = true;
  if (loop) loop->ring();
  // Once held, the thread sees `stopping` before it does anything else that logs.
  mutex_lock lock(progress_mutex);
}

void pipelined_uplink::log_held(long long waiting_now, long long in_flight_now) {
  Logger::plugin_sbi().info("Exit with %lld uplink messages held, not forwarded: %lld waiting, %lld sent without an answer",
                            waiting_now + in_flight_now, waiting_now, in_flight_now);
}

// Each pass: what changed outside (the list, hand-overs), what libcurl finished, then a wait
// for sockets, libcurl's time-out, the sweep or a ring.
void pipelined_uplink::run() {
  unique_mutex_lock working(progress_mutex);
  curl_socket_loop::wake_reasons reasons;
  for (;;) {
    if (stopping.load()) return;
    check_list();
    take_inbox();
    do {
      finish_done();
    } while (loop->run_due());
    if (woken.exchange(false) || reasons.sweep) dispatch_waiting();
    const bool at_once = !not_started.empty();
    working.unlock();
    const int ready = loop->wait_for_events(at_once);
    working.lock();
    reasons = loop->act_on(ready);
  }
}

void pipelined_uplink::finish_done() {
  int left = 0;
  while (CURLMsg* done = curl_multi_info_read(multi, &left)) {
    if (done->msg != CURLMSG_DONE) continue;
    order_queue* queue = nullptr;
    curl_easy_getinfo(done->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&queue));
    finish_exchange(queue->head->key, done->data.result);
  }
  // Ended here rather than where they failed, so that no loop over a slot or a queue is
  // changed under its feet.
  while (!not_started.empty()) {
    std::pair<order_key, CURLcode> failed = not_started.back();
    not_started.pop_back();
    finish_exchange(failed.first, failed.second);
  }
}

// A new list: whatever waited goes through the choice again, and the connection cache makes
// room for every AMF.
void pipelined_uplink::check_list() {
  std::vector<std::string> list = picker.list();
  if (list == known_list) return;
  known_list = std::move(list);
  picker.list_changed(known_list);
  if (known_list.size() > kept_amfs) {
    kept_amfs = known_list.size();
    keep_connections_for(kept_amfs);
  }
  dispatch_waiting();
}

void pipelined_uplink::take_inbox() {
  std::vector<std::unique_ptr<message>> taken;
  {
    mutex_lock lock(inbox_mutex);
    taken.swap(inbox);
  }
  for (std::unique_ptr<message>& held : taken) {
    const order_key key = held->key;
    order_queue& queue = queues[key];
    message* added = held.get();
    if (queue.tail == nullptr) {
      queue.head = std::move(held);
    } else {
      queue.tail->next = std::move(held);
    }
    queue.tail = added;
    if (queue.head.get() == added) {
      queue.state = head_state::choosing;
      dispatch(key);
    }
  }
}

void pipelined_uplink::keep_connections_for(std::size_t amf_count) {
  keep_idle_connections(multi, settings.http2, settings.connections_per_amf, amf_count);
}

pipelined_uplink::amf_slot& pipelined_uplink::slot_of(const std::string& address) {
  auto found = amfs.find(address);
  if (found == amfs.end()) {
    found = amfs.emplace(address, amf_slot()).first;
    if (amfs.size() > kept_amfs) {
      kept_amfs = amfs.size();
      keep_connections_for(kept_amfs);
    }
  }
  return found->second;
}

bool pipelined_uplink::has_room(const std::string& address) {
  const amf_slot& amf = slot_of(address);
  return amf.exchanges < exchange_limit(amf);
}

bool pipelined_uplink::dispatch(const order_key& key) {
  for (;;) {
    auto at = queues.find(key);
    if (at == queues.end()) return true;
    order_queue& queue = at->second;
    message& head = *queue.head;
    choice_context context;
    context.has_room = [this](const std::string& amf) { return has_room(amf); };
    head.choice.address.clear();
    const choice_verdict verdict = picker.choose(head.route, context, head.choice);
    switch (verdict) {
      case choice_verdict::go:
        head.url = amf_uplink_url(head.choice.address, settings.amf_port, head.route.assoc_id, head.route.stream,
                                  links.tls != nullptr);
        log_uplink_target(head.url, head.body);
        start_exchange(key, head);
        return true;
      case choice_verdict::wait:
        queue.state = head_state::waiting;
        if (!context.waits_for.empty()) {
          slot_of(context.waits_for).waiting.push_back(key);
        } else {
          waiting_any.push_back(key);
        }
        return false;
      case choice_verdict::none:
      case choice_verdict::handed_off: {
        if (verdict == choice_verdict::handed_off) {
          // Carried beside the engine: nothing more to do here.
        } else if (head.choice.attempts > 0) {
          log_outcome_lines(head.url, 0);  // the last exchange's, which sent nothing
          drop_for_every_amf_refused(*links.counts, head.route.assoc_id, head.route.stream);
        } else {
          drop_for_no_amf(*links.counts, head.route.length, head.route.assoc_id, head.route.stream);
        }
        // The next message of the queue is asked about in turn, here rather than by recursion.
        std::unique_ptr<message> dropped = std::move(queue.head);
        queue.head = std::move(dropped->next);
        release_room(std::move(dropped));
        if (!queue.head) {
          queues.erase(at);
          return true;
        }
        queue.state = head_state::choosing;
        continue;
      }
    }
  }
}

// Every head that waits goes through the choice again, once; one that must wait goes back.
void pipelined_uplink::dispatch_waiting() {
  std::vector<order_key> again;
  auto collect = [&](std::deque<order_key>& list) {
    for (const order_key& key : list) {
      auto at = queues.find(key);
      if (at == queues.end() || at->second.state != head_state::waiting) continue;  // gone, or taken already
      at->second.state = head_state::choosing;
      again.push_back(key);
    }
    list.clear();
  };
  collect(waiting_any);
  for (auto& entry : amfs) collect(entry.second.waiting);
  for (const order_key& key : again) dispatch(key);
}

void pipelined_uplink::start_exchange(const order_key& key, message& head) {
  CURL* easy = take_transfer(idle_handles);
  head.wanted_new_connection = false;
  order_queue& queue = queues[key];
  queue.state = head_state::in_exchange;
  amf_slot& amf = slot_of(head.choice.address);
  ++amf.exchanges;
  in_flight_count.fetch_add(1, std::memory_order_relaxed);
  if (easy == nullptr) {
    Logger::plugin_sbi().error("Cannot make a transfer for %s: out of memory", head.url.c_str());
    not_started.emplace_back(key, CURLE_OUT_OF_MEMORY);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(&queue));
  loop->track(easy);
  exchange_options options;
  options.url = head.url;
  options.body = &head.body;
  options.headers = headers;
  options.timeout_ms = settings.exchange_timeout_ms;
  options.source = &head.source;
  options.tls = links.tls;
  set_exchange_options(easy, options);
  set_transfer_protocol(easy, settings.http2, amf.http2_up, &head.wanted_new_connection, links.tls != nullptr);
  CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    Logger::plugin_sbi().error("Cannot start the transfer for %s: %s", head.url.c_str(), curl_multi_strerror(added));
    idle_handles.push_back(easy);
    not_started.emplace_back(key, CURLE_FAILED_INIT);
    return;
  }
  queue.easy = easy;
}

// The head of `key` has its outcome: an answer, a failure after it went out, or an exchange
// that sent nothing, after which it goes through the choice again.
void pipelined_uplink::finish_exchange(const order_key key, CURLcode code) {
  order_queue& queue = queues[key];
  message& head = *queue.head;
  exchange_result result{-1, code, false, {}};  // no transfer could be made
  if (queue.easy != nullptr) {
    result = read_result(queue.easy, code, &head.source);
    curl_multi_remove_handle(multi, queue.easy);
    idle_handles.push_back(queue.easy);
    queue.easy = nullptr;
  }
  in_flight_count.fetch_sub(1, std::memory_order_relaxed);
  const std::string address = head.choice.address;
  amf_slot& amf = slot_of(address);
  --amf.exchanges;
  queue.state = head_state::choosing;
  if (head.wanted_new_connection && !result.request_went_out) {
    // The HTTP/2 connection is gone and nothing was sent: a new one is opened for this message.
    // (With the request out, libcurl wanted a new one to send it again: an outcome like any.)
    amf.http2_up = false;
    dispatch(key);
    dispatch_room_at(address);
    return;
  }
  // A request that went out without an answer leaves its HTTP/2 connection in libcurl's cache:
  // later exchanges must join it, since opening it again with prior knowledge would start a
  // second session on it, which fails. One turned away closed it.
  if (settings.http2 && (result.status > 0 || result.request_went_out)) amf.http2_up = !result.turned_away;

  const exchange_outcome outcome = classify(result);
  if (outcome == exchange_outcome::answered) {
    amf.proven = true;
  } else if (is_transport_failure(outcome)) {
    amf.proven = false;
  }
  const bool again = picker.exchanged(head.route, head.choice, outcome, result.status);
  if (again && head.choice.attempts + 1 < attempt_limit(known_list.size())) {
    record_outcome(*links.counts, address, head.url, result, outcome_lines::retry, outcomes);
    ++head.choice.attempts;
    if (outcome == exchange_outcome::refused || outcome == exchange_outcome::not_connected || result.turned_away) {
      head.choice.refused_by.push_back(address);
    }
    dispatch(key);
  } else {
    record_outcome(*links.counts, address, head.url, result, outcome_lines::uplink, outcomes);
    if (again) {
      drop_for_every_amf_refused(*links.counts, head.route.assoc_id, head.route.stream);
    }
    // The heads that waited for this room go first, and this queue's next message takes its
    // turn behind them: a long queue (one held by a silent AMF until its time-out) cannot keep
    // a connection for itself while every other stream waits.
    const bool next = complete_head(key);
    dispatch_room_at(address);
    if (next) dispatch_if_choosing(key);
    return;
  }
  dispatch_room_at(address);
}

void pipelined_uplink::dispatch_if_choosing(const order_key& key) {
  auto at = queues.find(key);
  if (at != queues.end() && at->second.state == head_state::choosing) dispatch(key);
}

// The head of `key` is done with: the next message of the queue becomes its head, still to be
// dispatched; true when there is one.
bool pipelined_uplink::complete_head(const order_key& key) {
  auto at = queues.find(key);
  order_queue& queue = at->second;
  std::unique_ptr<message> done = std::move(queue.head);
  queue.head = std::move(done->next);
  release_room(std::move(done));
  if (!queue.head) {
    queues.erase(at);
    return false;
  }
  queue.state = head_state::choosing;
  return true;
}

// Room was freed at `address`: the heads that wait for it go first, then those that wait for
// any AMF, oldest first, until one must wait again (then the others would too).
void pipelined_uplink::dispatch_room_at(const std::string& address) {
  std::deque<order_key>& own = slot_of(address).waiting;
  while (!own.empty() && has_room(address)) {
    const order_key key = own.front();
    own.pop_front();
    auto at = queues.find(key);
    if (at == queues.end() || at->second.state != head_state::waiting) continue;
    at->second.state = head_state::choosing;
    dispatch(key);
  }
  while (!waiting_any.empty()) {
    const order_key key = waiting_any.front();
    auto at = queues.find(key);
    if (at == queues.end() || at->second.state != head_state::waiting) {
      waiting_any.pop_front();
      continue;
    }
    waiting_any.pop_front();
    at->second.state = head_state::choosing;
    if (!dispatch(key)) break;
  }
}

}  // namespace amf_application
