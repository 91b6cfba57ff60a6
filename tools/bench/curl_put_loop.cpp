// curl_put_loop: the floor for the uplink row of the benchmark. Makes the PUTs the relay makes
// towards an AMF (same URL shape, headers, body and options), one new libcurl handle and so one
// new TCP connection per request, in a plain loop with nothing else around it. With
// "keep-alive" it reuses one handle, and so one kept-alive connection, for every request: the
// ceiling of an uplink that keeps its connections.
//
//   curl_put_loop ADDRESS COUNT HEX_FILE [ASSOCIATIONS [keep-alive]]
//
// Request i goes to http://ADDRESS:8282/namf-comm/v1/plugin_n2/<1 + i % ASSOCIATIONS>/0 with
// the body {"n2_data":"<hex>"}. Prints "sent=<n> ok=<m>"; exits 0 when every answer was 200.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

bool parse_count(const char* text, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && value > 0;
}

bool read_hex(const char* path, std::string& hex) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  hex = text.str();
  const char* blanks = " \t\r\n";
  std::size_t first = hex.find_first_not_of(blanks);
  hex = first == std::string::npos ? "" : hex.substr(first, hex.find_last_not_of(blanks) - first + 1);
  return true;
}

// The relay's uplink request, option for option; the HTTP status, 0 when none came. On `kept`
// when given (its connection stays open), else on a handle of its own.
long put_once(const std::string& url, const std::string& body, CURL* kept) {
  CURL* curl = kept != nullptr ? kept : curl_easy_init();
  if (curl == nullptr) return 0;
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (kept == nullptr) curl_easy_cleanup(curl);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  long associations = 1;
  std::string hex;
  const bool keep_alive = argc == 6 && std::string(argv[5]) == "keep-alive";
  if (argc < 4 || argc > 6 || !parse_count(argv[2], count) || (argc >= 5 && !parse_count(argv[4], associations)) ||
      (argc == 6 && !keep_alive)) {
    std::fprintf(stderr, "usage: curl_put_loop ADDRESS COUNT HEX_FILE [ASSOCIATIONS [keep-alive]]\n");
    return 1;
  }
  if (!read_hex(argv[3], hex)) {
    std::fprintf(stderr, "curl_put_loop: cannot read %s\n", argv[3]);
    return 1;
  }

  curl_global_init(CURL_GLOBAL_ALL);
  const std::string prefix = std::string("http://") + argv[1] + ":8282/namf-comm/v1/plugin_n2/";
  const std::string body = "{\"n2_data\":\"" + hex + "\"}";
  long ok = 0;
  CURL* kept = keep_alive ? curl_easy_init() : nullptr;
  for (long i = 0; i < count; ++i) {
    const std::string url = prefix + std::to_string(1 + i % associations) + "/0";
    if (put_once(url, body, kept) == 200) ++ok;
  }
  if (kept != nullptr) curl_easy_cleanup(kept);
  curl_global_cleanup();

  std::printf("sent=%ld ok=%ld\n", count, ok);
  return ok == count ? 0 : 1;
}
