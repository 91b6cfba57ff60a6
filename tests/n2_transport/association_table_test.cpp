// The association table apart from the server: look-ups by id, ends by descriptor, and the
// bound on ended records. Records use negative descriptors, which no holder ever closes.

#include "n2_transport/association_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

sctp::association_ptr record(uint32_t assoc_id, int fd) {
  auto made = std::make_shared<sctp::sctp_association_s>();
  made->assoc_id = assoc_id;
  made->sock_fd = fd;
  return made;
}

TEST(AssociationTable, FindsTheOldestRecordOfAnIdAndItsLiveSocket) {
  sctp::association_table table(8);
  const auto first = record(7, -2), second = record(7, -3), other = record(8, -4);
  table.add(first, nullptr);
  table.add(second, nullptr);
  table.add(other, nullptr);
  EXPECT_EQ(table.find(7), first);
  EXPECT_EQ(table.find(9), nullptr);
  const auto target = table.target_of(7);
  EXPECT_EQ(target.record, first);
  EXPECT_EQ(target.fd, -2);
  EXPECT_EQ(target.socket, first->socket);
  EXPECT_EQ(table.live_socket_of(8), other->socket);

  const auto ended = table.end_socket(-2);
  EXPECT_EQ(ended.ids, std::vector<uint32_t>{7});
  ASSERT_EQ(ended.sockets.size(), 1u);
  EXPECT_EQ(first->sock_fd, -1);
  EXPECT_FALSE(first->socket);
  EXPECT_EQ(table.find(7), first);  // the oldest, ended: a send is refused, not sent to the newer one
  EXPECT_EQ(table.live_socket_of(7), nullptr);
  EXPECT_TRUE(table.end_socket(-2).ids.empty());  // ended once
  EXPECT_EQ(table.records(), (std::vector<sctp::association_ptr>{first, second, other}));
}

TEST(AssociationTable, ARepeatedCommUpSharesTheSocketOfItsDescriptor) {
  sctp::association_table table(8);
  const auto watched = std::make_shared<sctp::association_socket>(-5);
  const auto first = record(3, -5), again = record(3, -5);
  table.add(first, watched);
  table.add(again, nullptr);
  EXPECT_EQ(first->socket, watched);
  EXPECT_EQ(again->socket, watched);
  const auto ended = table.end_socket(-5);
  EXPECT_EQ(ended.ids, (std::vector<uint32_t>{3, 3}));
}

TEST(AssociationTable, KeepsOnlyTheNewestEndedRecords) {
  sctp::association_table table(2);
  const auto live = record(100, -100);
  table.add(live, nullptr);
  for (uint32_t id = 1; id <= 5; ++id) {
    table.add(record(id, -static_cast<int>(id) - 1), nullptr);
  }
  // Ended out of the order they came in: the bound keeps the two that came in last.
  for (int fd : {-6, -2, -4, -3, -5}) table.end_socket(fd);
  const auto kept = table.records();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], live);
  EXPECT_EQ(kept[1]->assoc_id, 4u);
  EXPECT_EQ(kept[2]->assoc_id, 5u);
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.find(100), live);
}

}  // namespace
