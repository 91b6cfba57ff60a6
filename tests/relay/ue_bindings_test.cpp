#include "relay/ue_bindings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

using amf_application::ue_bindings;

const std::string amf_a = "127.0.3.1";
const std::string amf_b = "127.0.3.2";
const std::string amf_c = "127.0.3.3";

TEST(UeBindings, ManyUesOverSeveralAssociationsEachKeepTheirAmf) {
  relay_counters series;
  ue_bindings bindings(100000, series);
  const std::vector<std::string> amfs = {amf_a, amf_b, amf_c};
  // The same RAN-UE-NGAP-IDs on three associations, bound to different AMFs.
  for (uint32_t assoc = 1; assoc <= 3; ++assoc) {
    for (uint32_t ran = 0; ran < 1000; ++ran) bindings.bind_ran(assoc, ran, amfs[(ran + assoc) % 3]);
  }
  for (uint32_t assoc = 1; assoc <= 3; ++assoc) {
    for (uint32_t ran = 0; ran < 1000; ++ran) {
      ASSERT_EQ(bindings.find(assoc, ran, std::nullopt), amfs[(ran + assoc) % 3]) << assoc << "/" << ran;
    }
  }
  EXPECT_EQ(bindings.find(4, 1u, std::nullopt), std::nullopt);
  EXPECT_EQ(bindings.find(1, 1000u, std::nullopt), std::nullopt);
  EXPECT_EQ(bindings.counts().held, 3000u);

  // A UE handed to another AMF follows it.
  bindings.bind_ran(2, 5, amf_a);
  EXPECT_EQ(bindings.find(2, 5u, std::nullopt), amf_a);
  EXPECT_EQ(bindings.counts().held, 3000u);
}

TEST(UeBindings, AmfUeIdsAreKeptPerAssociationAndAmf) {
  relay_counters series;
  ue_bindings bindings(100, series);
  // Two AMFs gave out the same AMF-UE-NGAP-ID on association 1.
  bindings.bind_amf_ue(1, 7, amf_a);
  bindings.bind_amf_ue(1, 7, amf_b);
  bindings.bind_amf_ue(2, 9, amf_c);

  EXPECT_EQ(bindings.find(1, std::nullopt, 7u), amf_b) << "the most recently bound";
  bindings.bind_amf_ue(1, 7, amf_a);  // used again
  EXPECT_EQ(bindings.find(1, std::nullopt, 7u), amf_a);
  EXPECT_EQ(bindings.find(2, std::nullopt, 7u), std::nullopt) << "another association";
  EXPECT_EQ(bindings.find(1, std::nullopt, 9u), std::nullopt);

  // A RAN binding wins over the AMF-UE-NGAP-ID; an unknown RAN id falls back to it.
  bindings.bind_ran(1, 3, amf_c);
  EXPECT_EQ(bindings.find(1, 3u, 7u), amf_c);
  EXPECT_EQ(bindings.find(1, 4u, 7u), amf_a);

  // Releasing the UE of AMF A leaves AMF B's UE with the same id.
  bindings.release(1, 3u, 7u, amf_a);
  EXPECT_EQ(bindings.find(1, 3u, std::nullopt), std::nullopt);
  EXPECT_EQ(bindings.find(1, std::nullopt, 7u), amf_b);
  EXPECT_EQ(bindings.counts().held, 2u);
}

TEST(UeBindings, AssociationEndAndListChangeDropOnlyTheirOwn) {
  relay_counters series;
  ue_bindings bindings(100, series);
  for (uint32_t assoc = 1; assoc <= 3; ++assoc) {
    bindings.bind_ran(assoc, 1, amf_a);
    bindings.bind_ran(assoc, 2, amf_b);
    bindings.bind_amf_ue(assoc, 10, amf_a);
  }
  EXPECT_EQ(bindings.end_association(2), 3u);
  EXPECT_EQ(bindings.find(2, 1u, 10u), std::nullopt);
  EXPECT_EQ(bindings.find(1, 1u, std::nullopt), amf_a);
  EXPECT_EQ(bindings.find(3, 2u, std::nullopt), amf_b);

  EXPECT_EQ(bindings.keep_only_amfs({amf_b, amf_c}), 4u);
  EXPECT_EQ(bindings.find(1, 1u, 10u), std::nullopt);
  EXPECT_EQ(bindings.find(3, 2u, std::nullopt), amf_b);

  const auto counts = bindings.counts();
  EXPECT_EQ(counts.held, 2u);
  EXPECT_EQ(counts.created, 9u);
  EXPECT_EQ(counts.removed, 7u);
}

TEST(UeBindings, BeyondTheLimitTheLeastRecentlyUsedGoesWithAWarnLine) {
  relay_counters series;
  ue_bindings bindings(3, series);
  bindings.bind_ran(1, 1, amf_a);
  bindings.bind_ran(1, 2, amf_b);
  bindings.bind_amf_ue(1, 30, amf_c);
  ASSERT_EQ(bindings.find(1, 1u, std::nullopt), amf_a);  // RAN 2 is now the least recently used

  const std::size_t mark = test_env::log_mark();
  bindings.bind_ran(1, 4, amf_c);
  const std::string log = test_env::log_since(mark);
  EXPECT_NE(log.find("[warn ] UE bindings at their limit of 3: dropping the least recently used, RAN-UE-NGAP-ID 2 on "
                     "association 1 to 127.0.3.2"),
            std::string::npos)
      << log;

  EXPECT_EQ(bindings.find(1, 2u, std::nullopt), std::nullopt);
  EXPECT_EQ(bindings.find(1, 1u, std::nullopt), amf_a);
  EXPECT_EQ(bindings.find(1, std::nullopt, 30u), amf_c);
  EXPECT_EQ(bindings.find(1, 4u, std::nullopt), amf_c);
  EXPECT_EQ(bindings.counts().held, 3u);
}

// The receiver thread, the uplink engine and the HTTP workers use one table at once.
TEST(UeBindings, ConcurrentUseKeepsTheTableWhole) {
  relay_counters series;
  ue_bindings bindings(500, series);
  std::vector<std::thread> threads;
  for (uint32_t assoc = 1; assoc <= 4; ++assoc) {
    threads.emplace_back([&bindings, assoc] {
      for (uint32_t round = 0; round < 20; ++round) {
        for (uint32_t ran = 0; ran < 100; ++ran) {
          bindings.bind_ran(assoc, ran, amf_a);
          bindings.bind_amf_ue(assoc, ran, amf_b);
          if (bindings.find(assoc, ran, ran) != amf_a) {
            // Another thread may have pushed it out over the limit: then the AMF-UE id may
            // be gone too, but an answer is always one of the bound AMFs.
            auto found = bindings.find(assoc, std::nullopt, ran);
            if (found) {
              ASSERT_EQ(*found, amf_b);
            }
          }
          if (ran % 3 == 0) bindings.release(assoc, ran, ran, amf_b);
        }
        if (round % 5 == 4) bindings.end_association(assoc);
      }
    });
  }
  threads.emplace_back([&bindings] {
    for (int i = 0; i < 50; ++i) bindings.keep_only_amfs({amf_a, amf_b});
  });
  for (auto& thread : threads) thread.join();
  const auto counts = bindings.counts();
  EXPECT_LE(counts.held, 500u);
  EXPECT_EQ(counts.held, counts.created - counts.removed);
}

}  // namespace
