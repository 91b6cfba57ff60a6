#pragma once
// Finds where one HTTP/1.x request ends in the bytes a connection has sent, before the HTTP
// library parses it. The library is handed one whole request at a time, so that requests sent
// back to back (pipelined) are all answered in order, and a request whose framing cannot be
// trusted is refused before its body is read or any room is reserved for it.

#include <cstddef>
#include <string>

namespace http_framing {

enum class verdict {
  incomplete,  // the request has not fully arrived yet
  complete,    // `length` bytes (after `skip`) are one whole request
  refuse,      // answer `status` with `reason` and close the connection
};

struct frame {
  verdict kind = verdict::incomplete;
  std::size_t skip = 0;    // empty lines before the request, to be dropped
  std::size_t length = 0;  // complete: the request's bytes, request line to end of body
  bool close_after = false;  // complete: "Connection: close", or HTTP/1.0 without keep-alive
  int status = 0;            // refuse: 400, 413, 501 or 505
  std::string reason;        // refuse: the answer's text
};

// The text of the answer to a request over `max_request_size` bytes (the library's own).
constexpr const char* too_large_reason = "Request exceeded maximum buffer size";

// Looks at the start of `data`. A request longer than `max_request_size` in all (request line,
// headers and body) is refused with 413 as soon as its declared length shows it.
frame next_request(const char* data, std::size_t size, std::size_t max_request_size);

// The whole answer, status line to body, that refuses a request and announces the close.
std::string refusal_answer(int status, const std::string& reason);

}  // namespace http_framing
