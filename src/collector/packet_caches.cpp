/*
 * Looks each input up in a fixed table, compares the stored key in full and recomputes the slot in
 * place on a mismatch. Nothing is locked, so one thread must make all the calls. senderOf and
 * hostForms return references into the tables, whose contents change when another key takes the
 * slot. internIdentity hands out shared pointers instead, and userInfoKey profits from that
 * sharing because it matches by pointer, not by content.
 */
#include "collector/packet_caches.h"

#include "collector/address.h"
#include "collector/key_builder.h"
#include "collector/map_info.h"
#include "collector/record.h"
#include "collector/text_hash.h"

namespace corvane::collector {

const PacketCaches::Sender& PacketCaches::senderOf(const parser::Packet& packet) {
  Sender& sender =
      senders_[(HashText(packet.RemoteAddr) ^ static_cast<uint32_t>(packet.Header.ServerStart)) %
               kSenders];
  // The used flag keeps an untouched slot from matching a packet with start 0 and an empty
  // address, which would get an empty server ID.
  if (!sender.used || sender.start != packet.Header.ServerStart || sender.remote != packet.RemoteAddr) {
    sender.used = true;
    sender.start = packet.Header.ServerStart;
    sender.remote = packet.RemoteAddr;
    BuildServerIDInto(sender.serverID, packet.Header.ServerStart, packet.RemoteAddr);
    sender.host = extractHostFromRemoteAddr(packet.RemoteAddr);
    sender.addressLike = !packet.RemoteAddr.empty() && isAddressLike(sender.host);
    sender.ip = sender.addressLike ? extractIPFromHost(sender.host) : std::string();
  }
  return sender;
}

SharedUserInfo PacketCaches::internIdentity(std::string_view text) {
  InternedIdentity& slot = identities_[HashText(text) % kInternedIdentities];
  if (slot.info && slot.text == text) return slot.info;
  auto parsed = parseMapUserInfo(text);
  // A failed parse leaves the slot's earlier identity in place and is not remembered, so the same
  // text is parsed again next time.
  if (!parsed) return nullptr;
  slot.info = std::make_shared<const parser::UserInfo>(std::move(*parsed));
  slot.text.assign(text);
  return slot.info;
}

std::string_view PacketCaches::userInfoKey(std::string& buf, std::string_view serverID,
                                           const SharedUserInfo& identity) {
  // Heap alignment keeps an address's lowest bits constant, so they are shifted out before picking
  // a slot.
  const auto addr = reinterpret_cast<uintptr_t>(identity.get());
  IdentityKeyText& slot = identityKeys_[(addr >> 4) % kInternedIdentities];
  if (slot.info != identity) {
    // The key text minus its server part: build it once with an empty
    // server ID and drop the fixed infix.
    constexpr std::string_view kInfix = "-userinfo-";
    BuildUserInfoKeyInto(slot.text, {}, *identity);
    slot.text.erase(0, kInfix.size());
    slot.info = identity;
  }
  buf.clear();
  buf.append(serverID);
  buf.append("-userinfo-");
  buf.append(slot.text);
  return buf;
}

const PacketCaches::HostForms& PacketCaches::hostForms(std::string_view host) {
  HostForms& slot = hostForms_[HashText(host) % kSenders];
  // An untouched slot already answers for an empty host: not an address, no bare form.
  if (slot.host != host) {
    slot.host = host;
    slot.addressLike = isAddressLike(host);
    slot.ip = slot.addressLike ? extractIPFromHost(host) : std::string();
  }
  return slot;
}

}  // namespace corvane::collector
