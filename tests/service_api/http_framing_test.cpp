// Where one request ends in a connection's bytes, and which framings are refused before the
// body is read: the cases that decide whether requests are answered, in order, or refused.

#include "service_api/http_framing.h"

#include <gtest/gtest.h>

#include <string>

using http_framing::verdict;

namespace {

// The cap given to every call here. It covers head and body together, so a declared body of 32768
// bytes is refused below although the number equals the cap.
constexpr std::size_t limit = 32768;

http_framing::frame frame_of(const std::string& bytes) { return http_framing::next_request(bytes.data(), bytes.size(), limit); }

}  // namespace

TEST(HttpFraming, FindsTheEndOfEachWholeRequest) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string put = "PUT /1/2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  // The second chunk has an extension after its size, and a trailer follows the zero chunk, so the
  // request ends past the last chunk line. Without its last two bytes the trailer section lacks
  // its empty line, and the row that cuts them expects incomplete.
  const std::string chunked = "PUT /1/2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n";
  // Equal lengths in two headers count as one, whatever the case of the name or the spaces around
  // the value.
  const std::string same_lengths = "PUT / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length:  2 \r\n\r\nab";
  const std::string close = "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n";
  // HTTP/1.0 closes after the answer unless the client asks to keep the connection, the reverse of
  // HTTP/1.1, so this string expects close_after true and the next one false.
  const std::string old = "GET / HTTP/1.0\r\n\r\n";
  const std::string old_kept = "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  struct framing_case {
    std::string bytes;
    verdict kind;
    std::size_t skip, length;
    bool close_after;
  };
  const framing_case cases[] = {
      {get, verdict::complete, 0, get.size(), false},
      {get + get, verdict::complete, 0, get.size(), false},  // pipelined: the first one only
      {put + "PUT", verdict::complete, 0, put.size(), false},
      {put.substr(0, put.size() - 1), verdict::incomplete, 0, 0, false},
      {get.substr(0, 20), verdict::incomplete, 0, 0, false},
      {"\r\n\r\n" + get, verdict::complete, 4, get.size(), false},  // empty lines before a request
      {chunked + get, verdict::complete, 0, chunked.size(), false},
      {chunked.substr(0, chunked.size() - 2), verdict::incomplete, 0, 0, false},
      {same_lengths + get, verdict::complete, 0, same_lengths.size(), false},
      {close + get, verdict::complete, 0, close.size(), true},
      {old, verdict::complete, 0, old.size(), true},
      {old_kept, verdict::complete, 0, old_kept.size(), false},
      {get.substr(0, get.size() - 1), verdict::incomplete, 0, 0, false},  // a CR whose LF is on its way
      {"PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\nb", verdict::complete, 0, 40, false},  // LF in a body is data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto f = frame_of(c.bytes);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.skip, c.skip);
    // An incomplete request has no end yet, so length and close_after in those rows are
    // placeholders and are not compared.
    if (c.kind == verdict::complete) {
      EXPECT_EQ(f.length, c.length);
      EXPECT_EQ(f.close_after, c.close_after);
    }
  }
}

TEST(HttpFraming, RefusesUntrustworthyFramingBeforeTheBodyArrives) {
  // Ends after a whole header line but without the empty line, so a row can go on with headers of
  // its own.
  const std::string head = "PUT /nplugin-dr/v1/1/1 HTTP/1.1\r\nHost: x\r\n";
  struct refusal_case {
    std::string bytes;
    int status;
    std::string reason;
  };
  const std::string bad_length = "Content-Length must be a number of bytes";
  // A length too big for 64 bits must still be answered as too large, not as malformed. The chunk
  // size ffffffff is refused on its size line alone, with no data sent. In the row of size 2 with
  // abc, the c stands where the chunk's CRLF belongs.
  const refusal_case cases[] = {
      {head + "Content-Length: -5\r\n\r\n", 400, bad_length},
      {head + "Content-Length: abc\r\n\r\n", 400, bad_length},
      {head + "Content-Length: \r\n\r\n", 400, bad_length},
      {head + "Content-Length: 0x10\r\n\r\n", 400, bad_length},
      {head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, "Conflicting Content-Length headers"},
      {head + "Content-Length: 2, 3\r\n\r\n{}", 400, "Conflicting Content-Length headers"},
      {head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400,
       "Content-Length and Transfer-Encoding together"},
      {head + "Transfer-Encoding: gzip\r\n\r\n", 501, "Only the chunked transfer coding is served"},
      // Over the limit as declared: refused with nothing of the body read.
      {head + "Content-Length: 99999999999\r\n\r\n", 413, http_framing::too_large_reason},
      {head + "Content-Length: 999999999999999999999999\r\n\r\n", 413, http_framing::too_large_reason},
      {head + "Content-Length: 32768\r\n\r\n", 413, http_framing::too_large_reason},
      {head + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n", 413, http_framing::too_large_reason},
      {head + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(limit, 'a') + "\r\n\r\n", 413,
       http_framing::too_large_reason},  // trailers past the limit
      {head + "Transfer-Encoding: chunked\r\n\r\n0;" + std::string(limit, 'a') + "\r\n\r\n", 413,
       http_framing::too_large_reason},  // a chunk line past the limit
      {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "Malformed chunk size"},
      {head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400, "Malformed chunk"},
      {head + "X-Filler: " + std::string(limit, 'a'), 413, http_framing::too_large_reason},  // headers never end
      {"HELLO\r\n\r\n", 400, "Malformed request line"},
      {"GET  HTTP/1.1\r\n\r\n", 400, "Malformed request line"},
      {"GET / HTTP/1.1 \r\n\r\n", 400, "Malformed request line"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "Only HTTP/1.0 and HTTP/1.1 are served"},
      {head + "No colon here\r\n\r\n", 400, "Malformed header line"},
      {head + " Folded: line\r\n\r\n", 400, "Malformed header line"},
      // Bare LF line ends: refused as soon as one is seen, complete head or not.
      {"GET / HTTP/1.1\nHost: x\n\n", 400, "Line ends must be CRLF"},
      {"GET / HTTP/1.1\n", 400, "Line ends must be CRLF"},
      {head + "X-A: 1\n", 400, "Line ends must be CRLF"},
      {"\r\n\nGET / HTTP/1.1\r\n\r\n", 400, "Line ends must be CRLF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 120));
    const auto f = frame_of(c.bytes);
    EXPECT_EQ(f.kind, verdict::refuse);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.reason, c.reason);
  }
}

TEST(HttpFraming, TakesARequestOfExactlyTheLimitAndRefusesOneByteMore) {
  const std::string head = "PUT /1/1 HTTP/1.1\r\nContent-Length: ";
  // With a head of 35 bytes, five digits and four bytes of line ends, the body is 32724 bytes for
  // a total of 32768, and 32725 for one more.
  for (std::size_t total : {limit, limit + 1}) {
    SCOPED_TRACE(total);
    // The header's own length depends on the digits of the body length: five digits here.
    const std::size_t body = total - head.size() - 5 - 4;
    const std::string bytes = head + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
    // Stops the test if the digit count ever changes, since a total off by one would check the
    // wrong side of the limit.
    ASSERT_EQ(bytes.size(), total);
    const auto f = frame_of(bytes);
    EXPECT_EQ(f.kind, total == limit ? verdict::complete : verdict::refuse);
  }
}

TEST(HttpFraming, RefusalAnswersAnnounceTheClose) {
  // Pins the wording of too_large_reason, which the refusal rows compare by constant, and the
  // length that goes with it: 36 characters.
  EXPECT_EQ(http_framing::refusal_answer(413, http_framing::too_large_reason),
            "HTTP/1.1 413 Request Entity Too Large\r\nConnection: Close\r\nContent-Length: 36\r\n\r\n"
            "Request exceeded maximum buffer size");
}
