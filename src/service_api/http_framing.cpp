/*
 * Measures one HTTP request at the front of a byte buffer and says whether it is complete, still
 * arriving or to be refused. The head is checked line by line and its findings gathered in a
 * request_head; these then decide whether the body ends by a length, by chunks or at once. No
 * state is kept between calls: while a request is incomplete, the caller comes back with the
 * longer buffer and the scan starts again. Offsets count from the first byte after the skipped
 * empty lines.
 */
#include "service_api/http_framing.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include <pistache/http_defs.h>

namespace http_framing {

namespace {

constexpr std::string_view crlf = "\r\n";

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so a NUL byte has to be excluded by
  // hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can be; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Calls `each` with every comma-separated element of a header value, trimmed.
template <typename Each>
void for_each_element(std::string_view value, Each each) {
  // An empty value still gives one call, with an empty element, so a Content-Length header without
  // a number is refused and not overlooked.
  while (true) {
    const std::size_t comma = value.find(',');
    each(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

frame refusal(int status, std::string reason) {
  frame f;
  f.kind = verdict::refuse;
  f.status = status;
  f.reason = std::move(reason);
  return f;
}

frame too_large() { return refusal(413, too_large_reason); }

// Decimal digits only; a number beyond 64 bits is reported as the largest length.
bool parse_length(std::string_view text, uint64_t& length) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test for value * 10 + digit passing the maximum, rearranged so that it cannot overflow
    // itself. After 1844674407370955161 a digit 5 still fits, a 6 does not. Once at the maximum
    // the value stays there, while the remaining characters are still checked to be digits.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  length = value;
  return true;
}

// Filled across all header lines of one request, which is how a repeated header is compared with
// the earlier one.
struct request_head {
  bool http_1_0 = false;
  bool close_token = false;
  bool keep_alive_token = false;
  bool has_length = false;
  uint64_t length = 0;
  bool chunked = false;
};

// The request line: method, target and version, separated by single blanks.
bool read_request_line(std::string_view line, request_head& head, frame& refused) {
  // First and last blank are enough: for "GET /a b HTTP/1.1" the target becomes "/a b", and the
  // loop below refuses the blank in it.
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || !is_token(line.substr(0, first))) {
    refused = refusal(400, "Malformed request line");
    return false;
  }
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      refused = refusal(400, "Malformed request line");
      return false;
    }
  }
  // The size is tested before the single characters, so the indexes up to 7 are in range.
  if (target.empty() || version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    refused = refusal(400, "Malformed request line");
    return false;
  }
  // Well formed but not served: "HTTP/2.0" gets 505 here, while "HTTP/2" has failed above with
  // 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    refused = refusal(505, "Only HTTP/1.0 and HTTP/1.1 are served");
    return false;
  }
  head.http_1_0 = version == "HTTP/1.0";
  return true;
}

bool read_header_line(std::string_view line, request_head& head, frame& refused) {
  const std::size_t colon = line.find(':');
  // A blank is no token character, so "Host : x" and a continuation line that starts with a blank
  // are refused too.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    refused = refusal(400, "Malformed header line");
    return false;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (equals_ignoring_case(name, "Content-Length")) {
    bool usable = true;
    for_each_element(value, [&](std::string_view element) {
      uint64_t length = 0;
      // for_each_element cannot be stopped early; the elements after a refusal are passed over so
      // that the first reason stands.
      if (!usable) return;
      if (!parse_length(element, length)) {
        refused = refusal(400, "Content-Length must be a number of bytes");
        // Repeats of the same number are accepted, in one header ("5, 5") or in several; 5 and
        // then 6 is a conflict.
        usable = false;
      } else if (head.has_length && head.length != length) {
        refused = refusal(400, "Conflicting Content-Length headers");
        usable = false;
      } else {
        head.has_length = true;
        head.length = length;
      }
    });
    return usable;
  }
  if (equals_ignoring_case(name, "Transfer-Encoding")) {
    bool usable = true;
    for_each_element(value, [&](std::string_view element) {
      if (!usable) return;
      // "gzip, chunked" fails at its first element, and "chunked" given twice fails at the second.
      if (!equals_ignoring_case(element, "chunked") || head.chunked) {
        refused = refusal(501, "Only the chunked transfer coding is served");
        usable = false;
      }
      head.chunked = true;
    });
    return usable;
  }
  if (equals_ignoring_case(name, "Connection")) {
    for_each_element(value, [&](std::string_view element) {
      if (equals_ignoring_case(element, "close")) head.close_token = true;
      if (equals_ignoring_case(element, "keep-alive")) head.keep_alive_token = true;
    });
  }
  return true;
}

// The end of a chunked body that starts at `at`: the offset after its last line, 0 while it
// is incomplete, or a refusal.
std::size_t chunked_body_end(std::string_view data, std::size_t at, std::size_t limit, frame& refused) {
  // `at` and `limit` both count from the start of the request, so the head uses up part of the
  // limit. Returning 0 is unambiguous, because a body never starts at offset 0.
  while (true) {
    const std::size_t line_end = data.find(crlf, at);
    // Without a line end the size line may still be arriving, which is an error only once the data
    // has passed the limit.
    if (line_end == std::string_view::npos || line_end + crlf.size() > limit) {
      if (line_end != std::string_view::npos || data.size() > limit) refused = too_large();
      return 0;
    }
    std::string_view size_text = data.substr(at, line_end - at);
    // Anything after a semicolon is a chunk extension and does not affect the size.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    uint64_t size = 0;
    // Fifteen hex digits stay below 2 to the power 60, so neither the size nor the sums with it
    // below can overflow 64 bits.
    if (size_text.empty() || size_text.size() > 15) {
      refused = size_text.empty() ? refusal(400, "Malformed chunk size") : too_large();
      return 0;
    }
    for (char c : size_text) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        refused = refusal(400, "Malformed chunk size");
        return 0;
      }
      // Setting bit 0x20 turns "A" into "a", so both give 10; the text "1a" is read as 1 * 16 + 10
      // = 26.
      const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    at = line_end + crlf.size();
    if (size == 0) break;
    // Checked before the chunk has arrived: its announced size alone is enough to refuse it.
    if (at + size + crlf.size() > limit) {
      refused = too_large();
      return 0;
    }
    if (data.size() < at + size + crlf.size()) return 0;
    if (data.substr(at + size, crlf.size()) != crlf) {
      refused = refusal(400, "Malformed chunk");
      return 0;
    }
    at += size + crlf.size();
  }
  // Trailer lines, up to the empty line that ends the body.
  while (true) {
    const std::size_t line_end = data.find(crlf, at);
    if (line_end == std::string_view::npos) {
      if (data.size() > limit) refused = too_large();
      return 0;
    }
    if (line_end + crlf.size() > limit) {
      refused = too_large();
      return 0;
    }
    // An empty line right at `at` ends the body; without trailers it directly follows the line of
    // the zero chunk.
    if (line_end == at) return at + crlf.size();
    at = line_end + crlf.size();
  }
}

}  // namespace

frame next_request(const char* bytes, std::size_t size, std::size_t max_request_size) {
  const std::string_view all(bytes, size);
  std::size_t skip = 0;
  while (all.substr(skip, crlf.size()) == crlf) skip += crlf.size();
  const std::string_view data = all.substr(skip);

  const std::size_t head_end = data.find("\r\n\r\n");
  // A head with bare LF line ends would never end by CRLF CRLF: the client waits for an answer
  // that would only come at the idle close. It is refused at once instead.
  const std::string_view head_so_far = data.substr(0, head_end == std::string_view::npos ? data.size() : head_end + 4);
  for (std::size_t lf = head_so_far.find('\n'); lf != std::string_view::npos; lf = head_so_far.find('\n', lf + 1)) {
    // The scan stops at the end of the head, since a body may hold bare LF bytes.
    if (lf > 0 && head_so_far[lf - 1] == '\r') continue;
    frame bare = refusal(400, "Line ends must be CRLF");
    bare.skip = skip;
    return bare;
  }
  if (head_end == std::string_view::npos || head_end + 4 > max_request_size) {
    // A head that fills the limit without its empty line can no longer fit, so it is refused and
    // not waited for.
    frame f = data.size() >= max_request_size ? too_large() : frame{};
    f.skip = skip;
    return f;
  }
  const std::size_t body_start = head_end + 4;

  request_head head;
  frame refused;
  std::size_t line_start = 0;
  bool usable = true;
  // The bound leaves out the closing empty line. For "GET / HTTP/1.1" without headers head_end is
  // 14, the next line would start at 16, and the loop ends there.
  for (bool first = true; usable && line_start < head_end + 2; first = false) {
    const std::size_t line_end = data.find(crlf, line_start);
    const std::string_view line = data.substr(line_start, line_end - line_start);
    usable = first ? read_request_line(line, head, refused) : read_header_line(line, head, refused);
    line_start = line_end + crlf.size();
  }
  // The two could put the end of the body in different places, and with it the start of the next
  // request.
  if (usable && head.has_length && head.chunked) {
    refused = refusal(400, "Content-Length and Transfer-Encoding together");
    usable = false;
  }
  if (!usable) {
    refused.skip = skip;
    return refused;
  }

  frame f;
  f.skip = skip;
  std::size_t end = body_start;
  if (head.chunked) {
    end = chunked_body_end(data, body_start, max_request_size, refused);
    if (refused.kind == verdict::refuse) {
      refused.skip = skip;
      return refused;
    }
    if (end == 0) return f;
  } else if (head.has_length) {
    // The head was found to fit above, so the subtraction cannot wrap, and no sum is formed with a
    // huge declared length. With a limit of 4096 and a head of 100 bytes, 3996 is accepted and
    // 3997 refused.
    if (head.length > max_request_size - body_start) {
      refused = too_large();
      refused.skip = skip;
      return refused;
    }
    end = body_start + static_cast<std::size_t>(head.length);
    if (data.size() < end) return f;
  }
  f.kind = verdict::complete;
  // Bytes beyond `end` belong to the next pipelined request and are left to the caller.
  f.length = end;
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to keep alive; a close
  // token wins when both are present.
  f.close_after = head.close_token || (head.http_1_0 && !head.keep_alive_token);
  return f;
}

std::string refusal_answer(int status, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         Pistache::Http::codeString(static_cast<Pistache::Http::Code>(status)) +
         "\r\nConnection: Close\r\nContent-Length: " + std::to_string(reason.size()) + "\r\n\r\n" + reason;
}

}  // namespace http_framing
