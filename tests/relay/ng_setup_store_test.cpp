// The store of each association's last NGSetupRequest, kept for AMFs that join later.

#include "relay/ng_setup_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using amf_application::ng_setup_store;

TEST(NgSetupStore, KeepsTheLastRequestOfEachAssociationUntilForgotten) {
  ng_setup_store store;
  const std::vector<uint8_t> first = {0x00, 0x15, 0x01}, second = {0x00, 0x15, 0x02}, other = {0x00, 0x15, 0x03};
  EXPECT_FALSE(store.find(1));
  EXPECT_TRUE(store.all().empty());

  store.keep(1, 0, first.data(), first.size());
  store.keep(2, 4, other.data(), other.size());
  store.keep(1, 3, second.data(), second.size());  // replaces the first: one request per association

  const auto found = store.find(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->assoc, 1u);
  EXPECT_EQ(found->stream, 3);
  EXPECT_EQ(found->bytes, second);

  const auto all = store.all();  // by association
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].assoc, 1u);
  EXPECT_EQ(all[1].assoc, 2u);
  EXPECT_EQ(all[1].stream, 4);
  EXPECT_EQ(all[1].bytes, other);

  store.forget(1);
  store.forget(7);  // none kept: nothing happens
  EXPECT_FALSE(store.find(1));
  ASSERT_EQ(store.all().size(), 1u);
  EXPECT_EQ(store.all()[0].assoc, 2u);
}

TEST(NgSetupStore, AnEmptyRequestIsKeptAsEmpty) {
  ng_setup_store store;
  store.keep(5, 1, nullptr, 0);
  const auto found = store.find(5);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->bytes.empty());
}

}  // namespace
