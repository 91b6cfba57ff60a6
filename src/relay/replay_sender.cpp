/*
 * Carries copies from any thread to the AMFs on one thread of its own. send puts a copy in a
 * locked inbox; run moves it into the lane of its AMF and association, drives the curl transfers
 * and ends those that are done. make_ready starts a lane's oldest copy or queues the lane, and
 * finish_exchange gives the place back, reports the outcome and lets the next lanes go. held_count
 * covers a copy from send to its outcome, while lanes, amfs and the curl handles need no lock,
 * since other threads leave them alone while the sender runs.
 */
#include "relay/replay_sender.h"

#include <algorithm>

#include "process_frame/logger.h"
#include "utils/hex_codec.h"

namespace amf_application {

namespace {

constexpr int poll_bound_ms = 1000;             // a bound only: hand-overs and stop wake the poll at once
constexpr std::size_t initial_kept_amfs = 16;  // AMFs whose connections the cache holds at first

const char* kind_of(const replay_request& replay) { return replay.is_copy ? "Copy" : "Replay"; }

}  // namespace

replay_sender::replay_sender(const replay_sender_settings& settings, relay_counters& counts, replay_outcome on_outcome,
                             outcome_listener outcomes)
    : settings(settings), counts(counts), on_outcome(std::move(on_outcome)), outcomes(std::move(outcomes)) {
  init_curl_once();
  multi = curl_multi_init();
  headers = uplink_headers();
  // A constructor cannot return an error, so the null handle stays for start to find and report.
  if (multi == nullptr) return;
  set_multi_limits(multi, settings.http2, static_cast<long>(settings.exchanges_per_amf));
  keep_connections_for(initial_kept_amfs);
}

replay_sender::~replay_sender() {
  if (thread.joinable()) {
    // Set before the wake-up, so that the poll returns to a loop condition that already sees it. A
    // wake-up sent while no poll is running ends the next one at once.
    stopping = true;
    curl_multi_wakeup(multi);
    thread.join();
  }
  // The thread is joined or was never started, so the lanes can be read here without a lock.
  std::vector<CURL*> running;
  for (auto& entry : lanes) {
    if (entry.second.easy != nullptr) running.push_back(entry.second.easy);
  }
  close_transfers(multi, running, idle_handles, headers);
}

int replay_sender::start() {
  if (multi == nullptr || headers == nullptr || settings.exchanges_per_amf == 0) {
    Logger::plugin_app().error("Cannot set up the sender of copies and replays: %s",
                               settings.exchanges_per_amf == 0 ? "no exchange allowed per AMF" : "out of memory");
    return -1;
  }
  try {
    thread = std::thread(&replay_sender::run, this);
  } catch (const std::system_error& e) {
    Logger::plugin_app().error("Cannot start the sender of copies and replays: %s", e.what());
    return -1;
  }
  return 0;
}

void replay_sender::send(const replay_request& replay) {
  std::size_t held_now = 0;
  {
    mutex_lock lock(inbox_mutex);
    // Checked and raised under the same lock, so two callers cannot both take the last place. With
    // a limit of 4096, a copy that finds 4095 held is taken and one that finds 4096 is dropped.
    // The sender's thread lowers the count without the lock, which can only make room.
    held_now = held_count.load(std::memory_order_relaxed);
    if (held_now < settings.queue_limit) {
      auto c = std::make_unique<copy>();
      c->replay = replay;
      inbox.push_back(std::move(c));
      held_count.fetch_add(1, std::memory_order_relaxed);
      curl_multi_wakeup(multi);
      return;
    }
  }
  // The lock is released by now, so neither the log nor the listener holds up other callers.
  Logger::plugin_app().warn("%s of association %u to AMF %s dropped: %zu wait already", kind_of(replay),
                            replay.request.assoc, replay.amf.c_str(), held_now);
  counts.uplink_dropped.add({counters::uplink_drop::copy_queue_full});
  told(replay, exchange_result{-1, CURLE_OK, false, {}});
}

void replay_sender::told(const replay_request& replay, const exchange_result& result) {
  if (on_outcome) on_outcome(replay, result);
}

void replay_sender::run() {
  while (!stopping.load()) {
    take_inbox();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* done = curl_multi_info_read(multi, &left)) {
      if (done->msg != CURLMSG_DONE) continue;
      char* entry = nullptr;
      // The pointer start_exchange stored: a std::map entry keeps its address until it is erased,
      // and a lane is erased only once its exchange has ended.
      curl_easy_getinfo(done->easy_handle, CURLINFO_PRIVATE, &entry);
      finish_exchange(reinterpret_cast<std::map<lane_key, lane>::value_type*>(entry)->first, done->data.result);
    }
    // Ended here rather than where they failed, so that no loop over an AMF's lanes is changed
    // under its feet.
    while (!not_started.empty()) {
      // Copied and popped first, because finish_exchange may start the lane's next copy, and a
      // failure there appends to this same vector.
      const std::pair<lane_key, CURLcode> failed = not_started.back();
      not_started.pop_back();
      finish_exchange(failed.first, failed.second);
    }
    curl_multi_poll(multi, nullptr, 0, poll_bound_ms, nullptr);
  }
}

void replay_sender::take_inbox() {
  std::vector<std::unique_ptr<copy>> taken;
  {
    mutex_lock lock(inbox_mutex);
    // The swap keeps the lock short: URLs and hex bodies are built after it is released.
    taken.swap(inbox);
  }
  for (std::unique_ptr<copy>& c : taken) {
    const stored_ng_setup& request = c->replay.request;
    c->url = amf_uplink_url(c->replay.amf, settings.amf_port, request.assoc, request.stream, settings.tls != nullptr);
    c->body = uplink_body(hex_encode(request.bytes.data(), request.bytes.size()));
    const lane_key key(c->replay.amf, request.assoc);
    lane& l = lanes[key];
    l.copies.push_back(std::move(c));
    // A lane that already held a copy is in an exchange or queued for a place, and finish_exchange
    // readies its next one. Calling make_ready again would start the same front copy twice.
    if (l.copies.size() == 1) make_ready(key);
  }
}

void replay_sender::keep_connections_for(std::size_t amf_count) {
  kept_amfs = amf_count;
  keep_idle_connections(multi, settings.http2, settings.exchanges_per_amf, amf_count);
}

// Under HTTP/2 one copy opens the connection to an AMF; the others join it once it has carried
// an answer.
uint32_t replay_sender::exchange_limit(const amf_places& amf) const {
  // With HTTP/2 and 8 exchanges per AMF the limit is 1 until the first answer, then 8, and 1 again
  // once the connection is found gone.
  if (!settings.http2 || amf.http2_up) return settings.exchanges_per_amf;
  return 1;
}

// The oldest copy of `key` goes out now, or waits behind the AMF's other lanes for a place.
void replay_sender::make_ready(const lane_key& key) {
  auto found = amfs.find(key.first);
  if (found == amfs.end()) {
    found = amfs.emplace(key.first, amf_places()).first;
    // The room only grows: the 17th AMF known at once raises it from 16 to 17, and it stays there
    // when AMFs are forgotten.
    if (amfs.size() > kept_amfs) keep_connections_for(amfs.size());
  }
  amf_places& amf = found->second;
  // A lane that becomes ready while others wait queues behind them even if a place is free, so it
  // cannot overtake them.
  if (amf.exchanges < exchange_limit(amf) && amf.waiting.empty()) {
    start_exchange(key);
  } else {
    amf.waiting.push_back(key.second);
  }
}

void replay_sender::start_exchange(const lane_key& key) {
  auto entry = lanes.find(key);
  lane& l = entry->second;
  copy& c = *l.copies.front();
  amf_places& amf = amfs[key.first];
  // The place is taken before anything can fail, since finish_exchange gives one back for failed
  // starts too.
  ++amf.exchanges;
  // A copy that goes again still has this set from its last try; left so, finish_exchange would
  // send it round once more.
  c.wanted_new_connection = false;
  CURL* easy = take_transfer(idle_handles);
  if (easy == nullptr) {
    Logger::plugin_app().error("Cannot make a transfer for %s: out of memory", c.url.c_str());
    not_started.emplace_back(key, CURLE_OUT_OF_MEMORY);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(&*entry));
  exchange_options options;
  options.url = c.url;
  // Body and source are lent to the transfer by address. The copy sits behind a unique_ptr at the
  // front of its lane until the exchange ends, so both stay in place.
  options.body = &c.body;
  options.headers = headers;
  options.timeout_ms = settings.timeout_ms;
  options.source = &c.source;
  options.tls = settings.tls;
  set_exchange_options(easy, options);
  set_transfer_protocol(easy, settings.http2, amf.http2_up, &c.wanted_new_connection, settings.tls != nullptr);
  const CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    Logger::plugin_app().error("Cannot start the transfer for %s: %s", c.url.c_str(), curl_multi_strerror(added));
    idle_handles.push_back(easy);
    // l.easy stays null, which is how finish_exchange knows that no transfer was made and reports
    // status -1.
    not_started.emplace_back(key, CURLE_FAILED_INIT);
    return;
  }
  l.easy = easy;
}

// The oldest copy of `key` has its outcome, and the next of its lane becomes ready; or the
// HTTP/2 connection it was to join had gone, and it goes again on a new one.
void replay_sender::finish_exchange(const lane_key key, CURLcode code) {
  auto entry = lanes.find(key);
  lane& l = entry->second;
  exchange_result result{-1, code, false, {}};  // no transfer could be made
  if (l.easy != nullptr) {
    result = read_result(l.easy, code, &l.copies.front()->source);
    curl_multi_remove_handle(multi, l.easy);
    idle_handles.push_back(l.easy);
    l.easy = nullptr;
  }
  amf_places& amf = amfs[key.first];
  --amf.exchanges;
  if (l.copies.front()->wanted_new_connection) {
    // The copy stays at the front of its lane and in held_count. If 8 exchanges ran, 7 are left
    // and the limit is now 1, so the lane waits until those have ended and a single copy opens the
    // new connection.
    amf.http2_up = false;  // nothing was sent
    make_ready(key);
    start_waiting(key.first);
    return;
  }
  if (settings.http2 && result.status > 0) amf.http2_up = true;
  // Taken out of the lane first, because the lane may be erased below while the outcome still
  // needs the copy.
  std::unique_ptr<copy> done = std::move(l.copies.front());
  l.copies.pop_front();
  held_count.fetch_sub(1, std::memory_order_relaxed);
  if (l.copies.empty()) {
    lanes.erase(entry);
  } else {
    make_ready(key);
  }
  // Called after make_ready, which put this lane behind those already waiting: lanes of one AMF
  // take turns instead of one draining first.
  start_waiting(key.first);

  record_outcome(counts, done->replay.amf, done->url, result, outcome_lines::quiet, outcomes);
  Logger::plugin_app().info("%s to %s answered with HTTP code %d", kind_of(done->replay), done->url.c_str(),
                            static_cast<int>(result.status));
  told(done->replay, result);
}

// A place was freed at `amf`: its lanes waiting there go on, oldest first.
void replay_sender::start_waiting(const std::string& amf) {
  auto found = amfs.find(amf);
  if (found == amfs.end()) return;
  amf_places& places = found->second;
  while (!places.waiting.empty() && places.exchanges < exchange_limit(places)) {
    const lane_key key(amf, places.waiting.front());
    places.waiting.pop_front();
    start_exchange(key);
  }
  // The entry is kept while an HTTP/2 connection is up, or the next copy would again be held to
  // one exchange.
  if (places.exchanges == 0 && places.waiting.empty() && !places.http2_up) amfs.erase(found);
}

}  // namespace amf_application
