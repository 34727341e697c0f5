#pragma once
// What the host's network did, as the daemon's address watcher saw it: the events that the
// session follows (BrokerSession::networkChanged).

#include "platform/ip_address.h"

namespace ostrel {

struct NetworkEvent {
  enum class Kind { kAddressRemoved, kAddressAdded, kLinkUp };
  Kind kind;
  Ip16 address{};  // kAddressRemoved and kAddressAdded: the address (IPv4 in the mapped form)
  int interfaceIndex = 0;
};

}  // namespace ostrel
