#pragma once
// One gNB-side SCTP association (one-to-one socket) to the relay.

#include <cstdint>
#include <string>

class gnb_association {
 public:
  gnb_association() = default;
  ~gnb_association();
  gnb_association(const gnb_association&) = delete;
  gnb_association& operator=(const gnb_association&) = delete;

  // Connects, retrying while the relay refuses (its accept queue is full) until `deadline_ms`
  // (CLOCK_MONOTONIC milliseconds) has passed; one attempt that gets no answer is given up
  // after `attempt_ms`. "" when up, else the reason. The socket is left blocking.
  std::string open(const std::string& relay_address, uint16_t relay_port, const std::string& bind_address,
                   uint16_t out_streams, long deadline_ms, long attempt_ms);

  // SCTP_NODELAY: each message leaves when sent, not held until the relay acknowledges the one
  // before (up to its delayed acknowledgement, 200 ms). 0, or the error number.
  int send_without_delay();

  // 0 when the stack took the message, else the error number.
  int send(const std::string& bytes, uint16_t stream, uint32_t ppid);

  enum class read_result { nothing_yet, message, ended, failed };
  // One read of what is waiting; `message` complete when read_result::message.
  read_result read(std::string& message, uint16_t& stream, uint32_t& ppid, std::string& error);

  // Graceful SHUTDOWN, or ABORT.
  void end(bool abort);

  int fd() const { return socket_fd; }
  int32_t assoc_id() const { return id; }
  uint16_t in_streams() const { return inbound; }
  uint16_t out_streams() const { return outbound; }
  const std::string& local_name() const { return local; }

 private:
  // Reads and drops whatever arrives until the association has ended or `timeout_ms` passed.
  void drain_until_ended(int timeout_ms);

  int socket_fd = -1;
  int32_t id = 0;
  uint16_t inbound = 0;
  uint16_t outbound = 0;
  std::string local;    // local address:port
  std::string pending;  // pieces of a message not yet complete
};

long monotonic_ms();
