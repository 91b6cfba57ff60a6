#pragma once
// In a cluster, a downlink whose association id names another instance goes to that
// instance's API, and its answer (status and body) back to the AMF unchanged. A request that
// already carries the forwarded header is always this instance's own.

#include <cstdint>
#include <string>

#include "service_api/cluster_peers.h"

enum class downlink_owner {
  here,      // this instance holds the association (or the request was forwarded to it)
  peer,      // a peer instance does
  unknown,   // the id names an instance the cluster does not have
};

// Whose the association `assoc_id` is, by the instance its top eight bits name.
downlink_owner owner_of_downlink(const cluster_peers& peers, uint32_t assoc_id, bool already_forwarded);

// What the AMF is answered.
struct forwarded_downlink {
  int status = 0;
  std::string body;
};

// Any thread. Sends the downlink to the peer that holds it, counting it; a peer that does not
// answer within the bound gives 503, logged and counted as a failure. An id of no instance
// gives 404.
forwarded_downlink forward_downlink(cluster_peers& peers, uint32_t assoc_id, const std::string& path,
                                    const std::string& body);
