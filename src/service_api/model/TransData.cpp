#include "service_api/model/TransData.h"

#include <cstdio>
#include <limits>

namespace org::openapitools::server::model {

namespace {

// One write per line, so that lines of concurrent requests do not mix within a line.
void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// The value of a member that must be a JSON number; the library itself would also take a
// boolean, so the type is tested here, with the library's own error.
const nlohmann::json& number_member(const nlohmann::json& j, const char* key) {
  const nlohmann::json& value = j.at(key);
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  }
  return value;
}

// A JSON number as a signed 64-bit integer, fractions truncated toward zero. A number
// outside the 64-bit range is refused rather than wrapped or converted without meaning.
int64_t read_int64(const nlohmann::json& value, const char* key) {
  const auto out_of_range = [&]() {
    return nlohmann::json::out_of_range::create(406, std::string(key) + " does not fit a signed 64-bit integer",
                                                &value);
  };
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw out_of_range();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) throw out_of_range();
  }
  return value.get<int64_t>();
}


}  // namespace

TransData::TransData() : n2_data(), ip_address() {}

std::string TransData::get_amf_data() const { return n2_data; }

void to_json(nlohmann::json& j, const TransData& data) { j = nlohmann::json{{"n2_data", data.n2_data}}; }

void from_json(const nlohmann::json& j, TransData& data) {
  const bool is_object = j.is_object();
  if (is_object && j.contains("n2_data")) {
    data.n2_data = j.at("n2_data").get<std::string>();
  } else {
    // The library's iteration: array elements in order, object values in key order, a
    // primitive value once, null not at all.
    for (const auto& element : j) {
      data.amf_ip_list.push_back(element.at("ip").get<std::string>());
      print_line(data.amf_ip_list.back());
    }
  }
  if (is_object && j.contains("ip_address")) data.ip_address = j.at("ip_address").get<std::string>();
  if (is_object && j.contains("current_message_queue_len")) {
    data.current_message_queue_len =
        read_int64(number_member(j, "current_message_queue_len"), "current_message_queue_len");
  }
  if (is_object && j.contains("capability")) {
    data.capability = number_member(j, "capability").get<double>();
    print_line("capability_dukl");
  }
}

}  // namespace org::openapitools::server::model
