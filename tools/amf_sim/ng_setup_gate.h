#pragma once
// What a real AMF does with the NGAP messages of an association: until it has had an
// NGSetupRequest on that association it drops every message on it (its HTTP front still
// answers as usual). The simulator plays it with --require-ng-setup.

#include <string>
#include <unordered_set>

namespace amf_sim {

class ng_setup_gate {
 public:
  // Whether the AMF takes the NGAP message `n2_hex` (hex text) on association `assoc`: an
  // NGSetupRequest always, and it opens the association; anything else only once it is open.
  // Not thread-safe: the server's hooks call it from one thread.
  bool takes(const std::string& assoc, const std::string& n2_hex);

 private:
  std::unordered_set<std::string> set_up;  // associations that had an NGSetupRequest
};

}  // namespace amf_sim
