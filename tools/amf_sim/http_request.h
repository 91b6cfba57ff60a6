#pragma once
// One HTTP/1.1 request as the AMF simulator received it, and the parser that cuts requests
// out of the bytes read from a connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace amf_sim {

struct http_request {
  std::string method;  // e.g. "PUT"
  std::string target;  // the request target as sent, e.g. "/namf-comm/v1/plugin_n2/5/1"
  std::string version;  // e.g. "HTTP/1.1"
  // Every header in arrival order; names lower-cased, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Turned away by the server's HTTP/2 layer without being processed (GOAWAY, REFUSED_STREAM).
  bool refused = false;
  uint64_t sequence = 0;  // the server's number for it, from 1 in the order taken (0: not taken)

  // The value of the first header called `name` (lower case), or nullptr.
  const std::string* header(const std::string& name) const;
};

enum class parse_result {
  complete,    // one request taken off the front of the buffer
  incomplete,  // more bytes are needed
  bad,         // not a request this simulator understands; the connection should be dropped
};

// Largest request head and body accepted, so a broken peer cannot grow a buffer without end.
constexpr std::size_t max_head_size = 65536;
constexpr std::size_t max_body_size = 16 * 1024 * 1024;

// Takes one request off the front of `buffer` into `request` when it is complete. On
// `incomplete`, `awaits_continue` tells whether the head is all there and asks for
// "Expect: 100-continue" before its body. `error` says why on `bad`.
parse_result parse_http_request(std::string& buffer, http_request& request, bool& awaits_continue,
                                std::string& error);

}  // namespace amf_sim
