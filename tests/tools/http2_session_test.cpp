// The simulator's HTTP/2 side against a client that, as libcurl 7.88 does, follows every
// finished stream with an RST_STREAM: a kept connection serves on past the library's guard
// against floods of resets unless a limit was set, and with one it ends with GOAWAY where the
// limit says, no request above the GOAWAY's last stream handed out.

#include "http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

// A client session in memory: requests without a body, each stream closed by the answer
// and then reset once more.
class resetting_client {
 public:
  resetting_client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frame_received);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, stream_closed);
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~resetting_client() { nghttp2_session_del(session); }

  int32_t put() {
    const char* names[] = {":method", ":scheme", ":authority", ":path"};
    const char* values[] = {"PUT", "http", "127.0.0.1", "/namf-comm/v1/plugin_n2/1/0"};
    nghttp2_nv headers[4];
    for (int i = 0; i < 4; ++i) {
      headers[i] = {reinterpret_cast<uint8_t*>(const_cast<char*>(names[i])),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(values[i])), std::strlen(names[i]),
                    std::strlen(values[i]), NGHTTP2_NV_FLAG_NONE};
    }
    return nghttp2_submit_request(session, nullptr, headers, 4, nullptr, nullptr);
  }
  // What goes to the server: the resets of streams it closed, then the session's frames (the
  // order libcurl writes them in).
  std::string output() {
    std::string out = resets;
    resets.clear();
    const uint8_t* bytes = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &bytes)) > 0;) {
      out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
    return out;
  }
  bool receive(const std::string& bytes) {
    return nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  }

  int answered = 0;
  int32_t last_answered_stream = 0;
  std::optional<uint32_t> goaway_error;
  int32_t goaway_last_stream = INT32_MAX;

 private:
  static int frame_received(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    auto& self = *static_cast<resetting_client*>(data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.goaway_error = frame->goaway.error_code;
      self.goaway_last_stream = frame->goaway.last_stream_id;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      ++self.answered;
      self.last_answered_stream = frame->hd.stream_id;
    }
    return 0;
  }
  static int stream_closed(nghttp2_session*, int32_t stream_id, uint32_t, void* data) {
    // RST_STREAM, STREAM_CLOSED, on the stream just closed.
    const uint32_t id = static_cast<uint32_t>(stream_id);
    const unsigned char frame[] = {0, 0, 4, 3, 0, static_cast<unsigned char>(id >> 24),
                                   static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(id), 0, 0, 0, 5};
    static_cast<resetting_client*>(data)->resets.append(reinterpret_cast<const char*>(frame), sizeof frame);
    return 0;
  }

  nghttp2_session* session = nullptr;
  std::string resets;
};

TEST(Http2Session, TakesAResetAfterEveryStreamUpToItsLimitOnly) {
  struct row {
    const char* name;
    std::optional<amf_sim::http2_reset_limit> limit;
    int handed_out;  // requests the server took before the end
    std::optional<uint32_t> goaway_error;
  };
  // More requests than the library's default guard takes at once: a refill of 33 a second
  // cannot make up the difference within any run of this test.
  const int requests = 3000;
  const row rows[] = {
      {"no limit", std::nullopt, requests, std::nullopt},
      // The reset that finds the bucket empty is the 11th; the request after it is not taken.
      {"10 resets, none regained", amf_sim::http2_reset_limit{10, 0}, 11, NGHTTP2_INTERNAL_ERROR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    resetting_client client;
    int handed_out = 0;
    amf_sim::http2_session* server_of_handler = nullptr;
    amf_sim::http2_session server(
        [&](int32_t stream_id, const amf_sim::http_request& request) {
          EXPECT_EQ(request.method, "PUT");
          ++handed_out;
          EXPECT_TRUE(server_of_handler->respond(stream_id, 200));
        },
        r.limit);
    server_of_handler = &server;
    ASSERT_EQ(server.error(), "");
    // One request at a time, as a keep-alive loop makes them.
    for (int i = 0; i < requests && !client.goaway_error; ++i) {
      ASSERT_GT(client.put(), 0);
      const std::string to_server = client.output();
      ASSERT_TRUE(server.receive(to_server.data(), to_server.size())) << server.error();
      std::string to_client;
      ASSERT_TRUE(server.output(to_client)) << server.error();
      ASSERT_TRUE(client.receive(to_client));
    }
    EXPECT_EQ(handed_out, r.handed_out);
    EXPECT_EQ(client.answered, r.handed_out);
    EXPECT_EQ(client.goaway_error, r.goaway_error);
    // A stream above the GOAWAY's was not processed, so a client may send it elsewhere.
    EXPECT_LE(client.last_answered_stream, client.goaway_last_stream);
    // Ended: nothing is left open that would hold the connection.
    EXPECT_EQ(server.finished(), r.goaway_error.has_value());
  }
}

}  // namespace
