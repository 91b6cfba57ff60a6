// The SCTP tests run against a real kernel stack: a one-to-one association on loopback
// carries a message with its payload protocol identifier and stream number unchanged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/sctp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

// Plays both ends of one association in a single thread: a client connects to a listener, the
// accepted socket receives four bytes, and the data and its metadata are compared with what was
// sent. One thread is enough because the kernel completes the handshake through the listen
// backlog, before accept() is called.
TEST(SctpSandbox, OneToOneAssociationCarriesPpidAndStream) {
  int listener = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
  ASSERT_GE(listener, 0) << "no kernel SCTP: " << std::strerror(errno);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Port 0 was bound, so the kernel's choice is read back here for connect() to use.
  socklen_t length = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

  int client = socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
  ASSERT_GE(client, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  struct sctp_event_subscribe events;
  std::memset(&events, 0, sizeof events);
  // Without this subscription sctp_recvmsg() leaves `info` at zero.
  events.sctp_data_io_event = 1;
  ASSERT_EQ(setsockopt(server, IPPROTO_SCTP, SCTP_EVENTS, &events, sizeof events), 0);

  const char text[] = "ngap";
  // The stack passes the identifier on without converting it, hence htonl() here and ntohl()
  // below.
  ASSERT_EQ(sctp_sendmsg(client, text, 4, nullptr, 0, htonl(60), 0, 3, 0, 0), 4) << std::strerror(errno);

  char buffer[64];
  struct sctp_sndrcvinfo info;
  std::memset(&info, 0, sizeof info);
  int flags = 0;
  int n = sctp_recvmsg(server, buffer, sizeof buffer, nullptr, nullptr, &info, &flags);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::memcmp(buffer, text, 4), 0);
  EXPECT_EQ(ntohl(info.sinfo_ppid), 60u);
  EXPECT_EQ(info.sinfo_stream, 3);
  EXPECT_NE(flags & MSG_EOR, 0);

  close(client);
  close(server);
  close(listener);
}
