/*
 * Turns the bytes of one HTTP/2 connection into requests and queues the answers, with libnghttp2
 * doing the framing. receive feeds the library, whose callbacks gather each stream's headers and
 * body in open_requests and run the handler when the stream's END_STREAM arrives. respond, refuse
 * and go_away only queue frames, so output must be called after them, and after receive, for
 * anything to reach the peer. Once the reset guard trips, last_stream_handed is the highest stream
 * still handed out.
 */
#include "http2_session.h"

#include <nghttp2/nghttp2.h>

namespace amf_sim {

namespace {
constexpr uint32_t max_concurrent_streams = 1000;
}

struct http2_session::access {
  static http2_session& of(void* data) { return *static_cast<http2_session*>(data); }

  // The category check leaves trailers out: they arrive as HEADERS too, but belong to a request
  // that already has its entry.
  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      http_request& request = of(data).open_requests[frame->hd.stream_id];
      request.version = "HTTP/2";
    }
    return 0;
  }

  // Pseudo-headers are mapped so that a request looks as it would over HTTP/1.1: :authority is
  // stored as host, and others such as :scheme are dropped. Trailer fields of a stream still open
  // join its ordinary headers.
  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                    const uint8_t* value, size_t value_length, uint8_t, void* data) {
    auto at = of(data).open_requests.find(frame->hd.stream_id);
    if (at == of(data).open_requests.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":method") {
      at->second.method = v;
    } else if (n == ":path") {
      at->second.target = v;
    } else if (n == ":authority") {
      at->second.headers.emplace_back("host", v);
    } else if (!n.empty() && n[0] != ':') {
      at->second.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* bytes, size_t length,
                        void* data) {
    auto at = of(data).open_requests.find(stream_id);
    if (at == of(data).open_requests.end()) return 0;
    // A failing callback is fatal to the whole session, not just this stream: receive then returns
    // false. Exactly max_body_size bytes still pass.
    if (at->second.body.size() + length > max_body_size) return NGHTTP2_ERR_CALLBACK_FAILURE;
    at->second.body.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
  }

  // Runs once a frame is complete. A request without a body ends on its HEADERS frame, one with a
  // body usually on its last DATA frame, so END_STREAM is looked for on both.
  static int frame_received(nghttp2_session* session, const nghttp2_frame* frame, void* data) {
    http2_session& self = of(data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) return self.take_reset(session);
    const bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (!request_frame || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto at = self.open_requests.find(frame->hd.stream_id);
    if (at == self.open_requests.end()) return 0;
    if (self.last_stream_handed >= 0 && frame->hd.stream_id > self.last_stream_handed) {
      // Above the GOAWAY's stream: not processed (the library closes it once the GOAWAY is out).
      self.open_requests.erase(at);
      return 0;
    }
    // The request leaves the map before the handler runs, so the handler works on a local copy
    // that no change to open_requests can touch.
    http_request request = std::move(at->second);
    self.open_requests.erase(at);
    self.handler(frame->hd.stream_id, request);
    return 0;
  }

  // Drops what was gathered of a request whose stream closed before its end, for example by a
  // reset from the client.
  static int stream_closed(nghttp2_session*, int32_t stream_id, uint32_t, void* data) {
    of(data).open_requests.erase(stream_id);
    return 0;
  }
};

int http2_session::take_reset(nghttp2_session* library_session) {
  // Once the guard has tripped, further resets are not counted, so no second GOAWAY is queued.
  if (!reset_limit || last_stream_handed >= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - refilled).count();
  if (seconds > 0) {
    // Advances by whole seconds only, so the fraction counts next time: after 2.7 s it moves 2 s
    // and 0.7 s stays.
    refilled += std::chrono::seconds(seconds);
    const uint64_t room = reset_limit->burst - resets_left;
    const uint64_t rate = reset_limit->per_second;
    // Refills without passing burst or overflowing the product. With burst 1000, rate 33 and 10
    // left, room is 990 and room / rate is 30: 5 seconds add 165, 30 add 990, and 31 or more
    // simply fill the room. A rate of 0 adds nothing.
    resets_left += rate > 0 && static_cast<uint64_t>(seconds) > room / rate ? room : static_cast<uint64_t>(seconds) * rate;
  }
  // A burst of 1000 lets 1000 resets through; without a refill, the next one ends the session.
  if (resets_left > 0) {
    --resets_left;
    return 0;
  }
  // Requests read later, even in this same input, are above the GOAWAY's stream and dropped.
  last_stream_handed = nghttp2_session_get_last_proc_stream_id(library_session);
  // Streams up to it are still answered; the session ends once they are.
  const int submitted = nghttp2_submit_goaway(library_session, NGHTTP2_FLAG_NONE, last_stream_handed,
                                              NGHTTP2_INTERNAL_ERROR, nullptr, 0);
  return submitted == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// When set-up fails before the library session exists, session stays null: the calls then return
// false and finished returns true.
http2_session::http2_session(request_handler on_request, std::optional<http2_reset_limit> resets)
    : handler(std::move(on_request)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    last_error = "out of memory";
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, access::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, access::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, access::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, access::frame_received);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, access::stream_closed);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    last_error = "out of memory";
    return;
  }
  // The library's guard is off (a bucket that starts full at the largest count and never
  // refills, since a refill would overflow it); take_reset keeps the limit asked for.
  nghttp2_option_set_stream_reset_rate_limit(options, UINT64_MAX, 0);
  reset_limit = resets;
  if (reset_limit) {
    resets_left = reset_limit->burst;
    refilled = std::chrono::steady_clock::now();
  }
  // The library keeps this as the callbacks' user data, so the object must stay at its address
  // while the session lives. Callbacks and options are copied in and can be freed right after.
  if (nghttp2_session_server_new2(&session, callbacks, this, options) != 0) {
    session = nullptr;
    last_error = "out of memory";
  }
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (session == nullptr) return;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams}};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) != 0) last_error = "cannot send settings";
}

http2_session::~http2_session() {
  if (session != nullptr) nghttp2_session_del(session);
}

// The handler runs inside this call, possibly several times for one chunk, and may queue answers
// while it does.
bool http2_session::receive(const char* data, std::size_t length) {
  if (session == nullptr) return false;
  ssize_t taken = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(data), length);
  if (taken < 0) {
    last_error = std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(taken));
    return false;
  }
  return true;
}

// The library copies names and values, as no NO_COPY flag is set, so the local strings may go
// afterwards. 7 and 14 are the lengths of the two names. Without a data provider, the HEADERS
// frame itself ends the stream.
bool http2_session::respond(int32_t stream_id, int status) {
  if (session == nullptr) return false;
  std::string code = std::to_string(status);
  std::string length = "0";
  nghttp2_nv headers[] = {
      {reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(code.data()), 7,
       code.size(), NGHTTP2_NV_FLAG_NONE},
      {reinterpret_cast<uint8_t*>(const_cast<char*>("content-length")), reinterpret_cast<uint8_t*>(length.data()),
       14, length.size(), NGHTTP2_NV_FLAG_NONE},
  };
  // A 204 carries no length.
  const std::size_t count = status == 204 ? 1 : 2;
  return nghttp2_submit_response(session, stream_id, headers, count, nullptr) == 0;
}

bool http2_session::refuse(int32_t stream_id) {
  if (session == nullptr) return false;
  return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM) == 0;
}

bool http2_session::go_away() {
  if (session == nullptr) return false;
  return nghttp2_session_terminate_session2(session, 0, NGHTTP2_NO_ERROR) == 0;
}

// The library's bytes are valid only until the next send call, so each round copies them before
// asking again. On false, out may already hold bytes from earlier rounds.
bool http2_session::output(std::string& out) {
  if (session == nullptr) return false;
  for (;;) {
    const uint8_t* bytes = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &bytes);
    if (n < 0) {
      last_error = std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n));
      return false;
    }
    if (n == 0) return true;
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  }
}

bool http2_session::finished() const {
  return session == nullptr || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session));
}

}  // namespace amf_sim
