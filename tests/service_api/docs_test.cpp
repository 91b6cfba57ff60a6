// The reference pages name everything an operator can set or scrape: every setting the relay
// knows in docs/configuration.md, and every metric series in docs/operations.md.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_frame/known_settings.h"
#include "service_api/metrics_server.h"
#include "support/test_env.h"
#include "service_api/metric_sets.h"

namespace {

std::string page(const std::string& name) { return test_env::read_file(std::string(PLUGIN_SOURCE_DIR) + "/docs/" + name); }

// `name` as code: `name`, or the last part of a dotted path such as `PLUGIN.API.name`.
bool names_as_code(const std::string& text, const std::string& name) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (at > 0 && (text[at - 1] == '`' || text[at - 1] == '.') && after < text.size() &&
        (text[after] == '`' || text[after] == '{')) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(Docs, ConfigurationPageNamesEverySettingTheRelayKnows) {
  const std::string text = page("configuration.md");
  ASSERT_FALSE(text.empty());
  for (const config::known_group& group : config::known_settings()) {
    for (const std::string& name : group.names) {
      EXPECT_TRUE(names_as_code(text, name)) << group.path << "." << name;
    }
  }
}

TEST(Docs, OperationsPageNamesEveryMetricSeries) {
  const std::string text = page("operations.md");
  ASSERT_FALSE(text.empty());
  metrics_probes probes;
  probes.uplink_held = [] { return int64_t{0}; };
  probes.oldest_held_seconds = [] { return 0.0; };
  probes.amf_states = [] { return std::vector<amf_application::amf_ejection::amf_state>{{"127.0.0.1:1", true, 0}}; };
  n2_counters n2_counts;
  relay_counters relay_counts;
  api_counters api_counts;
  cluster_counters cluster_counts;
  cluster_counts.peer_reachable[2].set(1);
  std::vector<counters::family> families = collect(metric_sets{n2_counts, relay_counts, api_counts, &cluster_counts});
  for (const counters::family& f : probed_families(probes)) families.push_back(f);
  ASSERT_FALSE(families.empty());
  for (const counters::family& f : families) EXPECT_TRUE(names_as_code(text, f.name)) << f.name;
}
