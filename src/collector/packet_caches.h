// What the packet loop remembers from one packet to the next, so that the
// texts every packet of a sender or a user repeats are worked out once: the
// sender's server ID and host forms, parsed identities and their key texts,
// and whether a client host is an address. Each table is a fixed number of
// slots indexed by hash, so a collector hearing from many servers and users
// keeps the memory bounded; a slot that collides is simply worked out again.
// One per Correlator, used only by its single ProcessPacket caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/correlation_state.h"
#include "parser/packet.h"

namespace corvane::collector {

class PacketCaches {
 public:
  // A packet's server ID and host forms depend on nothing but the server
  // start time and the remote address.
  struct Sender {
    bool used = false;
    int32_t start = 0;
    std::string remote;
    std::string serverID;
    std::string host;  // the remote address without its port
    bool addressLike = false;
    std::string ip;  // the bare address when addressLike
  };
  // Whether a client host text is an address, and its bare form.
  struct HostForms {
    std::string host;
    bool addressLike = false;
    std::string ip;
  };

  const Sender& senderOf(const parser::Packet& packet);

  // The identity a map record's first line names, shared with earlier
  // records of the same text (a server sends the same user line with every
  // file it opens for that user); null when the text does not parse.
  SharedUserInfo internIdentity(std::string_view text);

  // BuildUserInfoKey into buf, with the identity's part of the text
  // remembered per shared identity.
  std::string_view userInfoKey(std::string& buf, std::string_view serverID,
                               const SharedUserInfo& identity);

  // Users of many servers interleave, so one remembered host is not enough.
  const HostForms& hostForms(std::string_view host);

 private:
  struct InternedIdentity {
    std::string text;
    SharedUserInfo info;
  };
  // protocol/username.pid:sid@host of a shared identity.
  struct IdentityKeyText {
    SharedUserInfo info;  // held so that the address is not reused
    std::string text;
  };
  static constexpr size_t kInternedIdentities = 4096;
  // A collector hears from a bounded set of servers.
  static constexpr size_t kSenders = 256;

  std::vector<InternedIdentity> identities_{kInternedIdentities};
  std::vector<IdentityKeyText> identityKeys_{kInternedIdentities};
  std::vector<Sender> senders_{kSenders};
  std::vector<HostForms> hostForms_{kSenders};
};

// What holds for the packet at hand only, forgotten as the next one begins.
struct PacketScope {
  const PacketCaches::Sender* sender = nullptr;
  // The server's site, looked up at the packet's first close: nothing in a
  // file packet changes the server map, but an entry may expire between
  // packets.
  bool siteReady = false;
  std::string site;
  // The user of the packet's last close looked up by user id: closes of one
  // packet mostly belong to few users. Forgotten at every disconnect too
  // (the only record in a file packet that changes users).
  uint32_t userID = 0;
  std::shared_ptr<const UserState> user;

  void Begin(const PacketCaches::Sender& s) {
    sender = &s;
    siteReady = false;
    ForgetUser();
  }
  void ForgetUser() {
    userID = 0;
    user.reset();
  }
};

}  // namespace corvane::collector
