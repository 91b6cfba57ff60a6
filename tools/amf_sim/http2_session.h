#pragma once
// The server side of one cleartext HTTP/2 connection (prior knowledge: the client starts with
// the connection preface, no upgrade), on libnghttp2. Bytes go in with receive(); complete
// requests come out through the handler; answers and protocol frames wait in output().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "http_request.h"

typedef struct nghttp2_session nghttp2_session;

namespace amf_sim {

// A guard against floods of RST_STREAM, as AMFs on libnghttp2 have: once a connection has
// taken `burst` of them, with `per_second` regained each second, it ends with GOAWAY
// INTERNAL_ERROR (the library's defaults are 1000 and 33). libcurl 7.88 sends an RST_STREAM
// after every stream it has finished, so a kept connection then ends after about `burst`
// requests.
struct http2_reset_limit {
  uint64_t burst = 1000;
  uint64_t per_second = 33;
};

class http2_session {
 public:
  using request_handler = std::function<void(int32_t stream_id, const http_request& request)>;

  // Without `resets`, any number of RST_STREAM frames is taken.
  explicit http2_session(request_handler handler, std::optional<http2_reset_limit> resets = std::nullopt);
  ~http2_session();
  http2_session(const http2_session&) = delete;
  http2_session& operator=(const http2_session&) = delete;

  // false, with error() telling why, when the peer broke the protocol or memory ran out.
  bool receive(const char* data, std::size_t length);
  // Queues the answer (a status, no body) of a request handed out; false when the stream is gone.
  bool respond(int32_t stream_id, int status);
  // Turns a request handed out away unprocessed, as a peer is allowed to retry elsewhere:
  // RST_STREAM with REFUSED_STREAM.
  bool refuse(int32_t stream_id);
  // Ends the session with GOAWAY last-stream-id 0 (NO_ERROR): no stream of this connection
  // was processed. Frames read afterwards are ignored; finished() once it is written.
  bool go_away();
  // Moves what is to be written to the peer into `out` (appended); false on a fatal error.
  bool output(std::string& out);
  // true once neither side wants the connection any more.
  bool finished() const;
  const std::string& error() const { return last_error; }

  struct access;  // the library's callbacks

 private:
  // An RST_STREAM came: counted against the limit; past it the session ends. 0, or the
  // library's error code.
  int take_reset(nghttp2_session* library_session);

  nghttp2_session* session = nullptr;
  request_handler handler;
  std::map<int32_t, http_request> open_requests;  // by stream, until their end
  std::string last_error;
  // The guard's own count, not the library's: the library's GOAWAY names the last stream it
  // had read, yet it goes on to take the requests read after it in the same input, which a
  // client rightly sends again elsewhere. Here no request above the GOAWAY's stream is handed out.
  std::optional<http2_reset_limit> reset_limit;
  uint64_t resets_left = 0;
  std::chrono::steady_clock::time_point refilled;
  int32_t last_stream_handed = -1;  // set once the guard ended the session: above it, nothing is handed out
};

}  // namespace amf_sim
