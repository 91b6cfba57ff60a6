#pragma once
// The server side of one cleartext HTTP/2 connection (prior knowledge: the client starts with
// the connection preface, no upgrade), on libnghttp2. Bytes go in with receive(); complete
// requests come out through the handler; answers and protocol frames wait in output().

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "http_request.h"

typedef struct nghttp2_session nghttp2_session;

namespace amf_sim {

class http2_session {
 public:
  using request_handler = std::function<void(int32_t stream_id, const http_request& request)>;

  explicit http2_session(request_handler handler);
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
  nghttp2_session* session = nullptr;
  request_handler handler;
  std::map<int32_t, http_request> open_requests;  // by stream, until their end
  std::string last_error;
};

}  // namespace amf_sim
