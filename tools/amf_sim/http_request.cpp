/*
 * Cuts HTTP/1.1 requests off the front of a growing byte buffer. parse_http_request looks for the
 * blank line that ends the head, has parse_head split it and body_length check the declared size,
 * then waits until the body is there too. No progress is kept between calls: on incomplete the
 * buffer stays untouched, and the next call parses the head again from the start.
 */
#include "http_request.h"

#include <cctype>
#include <cstdlib>

namespace amf_sim {

namespace {

std::string lower_case(std::string text) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
  // be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The request line and the headers of `head` (without the blank line); false on bad syntax.
bool parse_head(const std::string& head, http_request& request, std::string& error) {
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t first_blank = request_line.find(' ');
  // For "PUT /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4 and
  // the version starts at 7.
  std::size_t second_blank = request_line.find(' ', first_blank == std::string::npos ? 0 : first_blank + 1);
  if (first_blank == std::string::npos || second_blank == std::string::npos) {
    error = "malformed request line: " + request_line;
    return false;
  }
  request.method = request_line.substr(0, first_blank);
  request.target = request_line.substr(first_blank + 1, second_blank - first_blank - 1);
  request.version = request_line.substr(second_blank + 1);
  if (request.version.compare(0, 5, "HTTP/") != 0) {
    error = "not an HTTP request line: " + request_line;
    return false;
  }
  // The same request may be passed again after an incomplete result; without this its headers
  // would pile up twice.
  request.headers.clear();
  // The last line has no line break after it, so finding none ends the loop once that line is
  // stored. A head of just a request line skips the loop.
  while (line_end != std::string::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      error = "malformed header line: " + line;
      return false;
    }
    request.headers.emplace_back(lower_case(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return true;
}

// The declared body length; false when the header is not a plain decimal number.
bool body_length(const http_request& request, std::size_t& length, std::string& error) {
  length = 0;
  const std::string* value = request.header("content-length");
  if (value == nullptr) return true;
  // Ten digits at most keep strtoull far from overflow; the size limit is checked on the converted
  // number.
  if (value->empty() || value->find_first_not_of("0123456789") != std::string::npos || value->size() > 10) {
    error = "bad content-length: " + *value;
    return false;
  }
  length = static_cast<std::size_t>(std::strtoull(value->c_str(), nullptr, 10));
  if (length > max_body_size) {
    error = "body too large: " + *value;
    return false;
  }
  return true;
}

}  // namespace

// The comparison is exact, so a name with capitals finds nothing. The pointer holds only until
// headers changes.
const std::string* http_request::header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

parse_result parse_http_request(std::string& buffer, http_request& request, bool& awaits_continue,
                                std::string& error) {
  awaits_continue = false;
  std::size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (buffer.size() > max_head_size) {
      error = "request head too large";
      return parse_result::bad;
    }
    return parse_result::incomplete;
  }
  if (!parse_head(buffer.substr(0, head_end), request, error)) return parse_result::bad;
  // The body is measured by content-length alone, so a request using any transfer coding is turned
  // down.
  if (request.header("transfer-encoding") != nullptr) {
    error = "chunked bodies are not supported";
    return parse_result::bad;
  }
  std::size_t length = 0;
  if (!body_length(request, length, error)) return parse_result::bad;
  const std::size_t body_start = head_end + 4;
  // With the blank line at 50 and a length of 10, the body starts at 54 and 64 bytes are needed.
  if (buffer.size() - body_start < length) {
    const std::string* expect = request.header("expect");
    awaits_continue = expect != nullptr && lower_case(*expect) == "100-continue";
    return parse_result::incomplete;
  }
  request.body = buffer.substr(body_start, length);
  // Bytes past the body stay in the buffer as the start of the next request, so a caller can parse
  // again without reading more.
  buffer.erase(0, body_start + length);
  return parse_result::complete;
}

}  // namespace amf_sim
