/*
 * Decides from the instance number inside an association id whether a downlink is handled here or
 * by a peer, and carries out the exchange with that peer. The caller asks for the owner first and
 * turns the returned status and body into its own answer.
 */
#include "service_api/downlink_forwarding.h"

#include "n2_transport/association_numbering.h"
#include "process_frame/logger.h"

downlink_owner owner_of_downlink(const cluster_peers& peers, uint32_t assoc_id, bool already_forwarded) {
  // Tested before the id, so that two instances that disagree about an owner cannot pass a request
  // back and forth.
  if (already_forwarded) return downlink_owner::here;
  const uint32_t instance = sctp::association_numbering::instance_of(assoc_id);
  if (instance == peers.own_instance()) return downlink_owner::here;
  return peers.knows(instance) ? downlink_owner::peer : downlink_owner::unknown;
}

forwarded_downlink forward_downlink(cluster_peers& peers, uint32_t assoc_id, const std::string& path,
                                    const std::string& body) {
  const uint32_t instance = sctp::association_numbering::instance_of(assoc_id);
  const std::string peer = std::to_string(instance);
  if (!peers.knows(instance)) {
    Logger::plugin_server().warn("Downlink for assoc id (%u): no instance %u in the cluster", assoc_id, instance);
    peers.counts().downlink_forward_failed.add({peer});
    return {404, "no instance " + peer + " in the cluster\n"};
  }
  const peer_answer answer = peers.exchange(instance, "PUT", path, body);
  if (!answer.answered()) {
    Logger::plugin_server().error("Downlink for assoc id (%u) not forwarded to instance %u: %s", assoc_id, instance,
                                  answer.error.c_str());
    peers.counts().downlink_forward_failed.add({peer});
    return {503, "instance " + peer + " holding the association does not answer\n"};
  }
  // Any HTTP status counts as forwarded, even a 500: the peer has answered.
  peers.counts().downlinks_forwarded.add({peer});
  return {static_cast<int>(answer.status), answer.body};
}
