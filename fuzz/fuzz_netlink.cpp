// The reading of the kernel's rtnetlink replies: splitting collected dump bytes into messages
// and the walk over an address dump against a link dump. The input is a 16-bit little-endian
// count of address dump bytes, the address dump, then the link dump.
//
// Checked besides "no crash": a split covers the bytes exactly, message by message, each
// payload lying where its header says; every listed address, with its prefix and its state
// (scope, flags with IFA_FLAGS over the header's, preferred lifetime of IFA_CACHEINFO), comes
// from the bytes of an address message of the input, in the order of the messages; and the listing
// over scripted dumps fails at once, with the code's own text, on a dump whose end (its first
// NLMSG_DONE or NLMSG_ERROR) carries an error code, and takes both dumps again exactly while
// they are inconsistent (a message up to the
// first NLMSG_DONE marked NLM_F_DUMP_INTR, or an address of an interface the link dump lacks),
// three takes at most, and lists what the first consistent take walks to. The input is served
// as every take, and once more with the marks cleared from the second take on. Each of the two
// dumps is also read as an address notification, which calls for a listing exactly when it
// does not split or holds an address or interface message other than a wireless event; and the
// walk kept to one interface (eth0, lo, a name no interface has) fails as the whole walk does
// or keeps some of its addresses in its order.

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/errno_text.h"
#include "platform/netlink.h"

namespace {

using ostrel::ListedAddress;
using ostrel::NetlinkMessage;
using ostrel::fuzz::check;
using Bytes = std::span<const std::uint8_t>;

std::uint32_t read32(Bytes bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
std::uint16_t read16(Bytes bytes, std::size_t at) {
  std::uint16_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Whether the netlink rules split `bytes`: 16-byte headers whose length counts the header, the
// next message at that length rounded up to four, nothing left over.
bool splits(Bytes bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 16) return false;
    const std::size_t length = read32(bytes, at);
    if (length < 16 || align4(length) > bytes.size() - at) return false;
    at += align4(length);
  }
  return true;
}

void checkSplit(Bytes bytes, const ostrel::Result<std::vector<NetlinkMessage>>& messages) {
  check(messages.has_value() == splits(bytes), "the split fails exactly when the rules fail");
  if (!messages) {
    check(messages.error().text() == "route ip+net: parsenetlinkmessage: invalid argument",
          "a failed split reads as one");
    return;
  }
  std::size_t at = 0;
  for (const NetlinkMessage& message : *messages) {
    check(at + 16 <= bytes.size(), "every message starts inside the bytes");
    const std::size_t length = read32(bytes, at);
    check(message.type == read16(bytes, at + 4) && message.flags == read16(bytes, at + 6) &&
              message.seq == read32(bytes, at + 8) && message.pid == read32(bytes, at + 12),
          "the header fields are the bytes of the header");
    check(message.payload.data() == bytes.data() + at + 16 && message.payload.size() == length - 16,
          "the payload is the bytes after the header, as long as the header says");
    at += align4(length);
  }
  check(at == bytes.size(), "the messages cover the bytes exactly");
}

bool contains(Bytes haystack, Bytes needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The state an address message gives its address: the header's scope; the first IFA_FLAGS of
// at least 4 bytes, else the header's flags; the preferred lifetime of the first IFA_CACHEINFO
// of at least 16 bytes. Read from attributes that split.
struct AddressState {
  std::uint8_t scope = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint32_t> preferredLifetime;
};

AddressState stateOf(Bytes payload) {
  AddressState state{payload[3], payload[2], std::nullopt};
  bool flagsSeen = false;
  for (std::size_t at = 8; at + 4 <= payload.size();) {
    const std::size_t length = read16(payload, at);
    if (length < 4 || length > payload.size() - at) break;
    const std::uint16_t type = read16(payload, at + 2);
    if (type == IFA_FLAGS && length >= 8 && !flagsSeen) {
      state.flags = read32(payload, at + 4);
      flagsSeen = true;
    }
    if (type == IFA_CACHEINFO && length >= 4 + 16 && !state.preferredLifetime) {
      state.preferredLifetime = read32(payload, at + 4);
    }
    at += std::min(align4(length), payload.size() - at);
  }
  return state;
}

// Whether `listed` can have come from the address message `message`: its family, its prefix
// length, its state and the address bytes inside the message's attributes.
bool cameFrom(const ListedAddress& listed, const NetlinkMessage& message) {
  const Bytes payload = message.payload;
  if (payload.size() < 8) return false;
  const std::uint8_t family = payload[0];
  if (listed.prefixLength != payload[1]) return false;
  const AddressState state = stateOf(payload);
  if (listed.scope != state.scope || listed.flags != state.flags ||
      listed.preferredLifetime != state.preferredLifetime) {
    return false;
  }
  const Bytes attributes = payload.subspan(8);
  if (listed.ipv4) {
    if (family != AF_INET) return false;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(kMapped), std::end(kMapped), listed.address.begin())) return false;
    return contains(attributes, Bytes(listed.address).subspan(12));
  }
  if (family != AF_INET6) return false;
  // The value is copied into zeros: some leading part of the address is in the message, and
  // the rest of it is zero.
  for (std::size_t copied = 16;; --copied) {
    const Bytes head = Bytes(listed.address).first(copied);
    const bool zeroTail = std::all_of(listed.address.begin() + copied, listed.address.end(),
                                      [](std::uint8_t b) { return b == 0; });
    if (zeroTail && contains(attributes, head)) return true;
    if (copied == 0) return false;
  }
}

ostrel::Ip16 maskOf(int prefixLength, int width) {
  ostrel::Ip16 mask{};
  for (int bit = 0; bit < std::min(prefixLength, width); ++bit) {
    mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
  return mask;
}

void checkWalk(const std::vector<NetlinkMessage>& addrs, const std::vector<NetlinkMessage>& links,
               const ostrel::Result<std::vector<ListedAddress>>& listed) {
  if (!listed) {
    check(listed.error().text().starts_with("route ip+net: "),
          "a failed listing reads as a route error");
    return;
  }
  // The interfaces that the link dump names before its end.
  std::set<std::uint32_t> interfaces;
  for (const NetlinkMessage& message : links) {
    if (message.type == NLMSG_DONE) break;
    if (message.type == RTM_NEWLINK && message.payload.size() >= 16) {
      interfaces.insert(read32(message.payload, 4));
    }
  }
  auto next = addrs.begin();
  const auto end = std::find_if(addrs.begin(), addrs.end(),
                                [](const NetlinkMessage& m) { return m.type == NLMSG_DONE; });
  for (auto message = addrs.begin(); message != end; ++message) {
    if (message->type != RTM_NEWADDR) continue;
    check(message->payload.size() >= 8 && interfaces.contains(read32(message->payload, 4)),
          "a listing succeeds only when every address message names a known interface");
  }
  for (const ListedAddress& address : *listed) {
    next = std::find_if(next, end, [&](const NetlinkMessage& m) {
      return m.type == RTM_NEWADDR && cameFrom(address, m);
    });
    check(next != end, "every listed address comes from an address message, in their order");
    ++next;
    check(address.mask == maskOf(address.prefixLength, address.ipv4 ? 32 : 128),
          "the mask is the prefix length's");
  }
}

bool marked(Bytes dump) {
  std::size_t at = 0;
  while (at + 16 <= dump.size()) {
    if ((read16(dump, at + 6) & NLM_F_DUMP_INTR) != 0) return true;
    if (read16(dump, at + 4) == NLMSG_DONE) return false;
    at += align4(read32(dump, at));
  }
  return false;
}

// The dump with every message's interrupted mark cleared; the caller has checked that it splits.
std::vector<std::uint8_t> unmarked(Bytes dump) {
  std::vector<std::uint8_t> copy(dump.begin(), dump.end());
  for (std::size_t at = 0; at + 16 <= copy.size(); at += align4(read32(dump, at))) {
    copy[at + 6] = static_cast<std::uint8_t>(copy[at + 6] & ~NLM_F_DUMP_INTR);
  }
  return copy;
}

// The errno the dump's end carries, 0 for none; the caller has checked that the dump splits.
// The kernel writes a negated errno; a DONE without one ended well, an ERROR without one (an
// acknowledgement, or one cut short) is no answer to a dump; a code that is no negated errno
// is taken as EINVAL.
int endCode(Bytes dump) {
  for (std::size_t at = 0; at < dump.size(); at += align4(read32(dump, at))) {
    const std::uint16_t type = read16(dump, at + 4);
    if (type != NLMSG_DONE && type != NLMSG_ERROR) continue;
    const int none = type == NLMSG_DONE ? 0 : EINVAL;
    if (read32(dump, at) < 20) return none;
    const auto code = static_cast<std::int32_t>(read32(dump, at + 16));
    if (code == 0) return none;
    if (code > 0 || code == std::numeric_limits<std::int32_t>::min()) return EINVAL;
    return -code;
  }
  return 0;
}

constexpr std::string_view kNoSuchInterface = "route ip+net: no such network interface";
constexpr std::string_view kInterrupted = "route ip+net: netlinkrib: interrupted system call";

// Lists over dumps that hand out `first` at the first take and `later` at every other one, and
// checks the outcome against the rule.
void checkTakes(Bytes firstAddrs, Bytes firstLinks, Bytes laterAddrs, Bytes laterLinks) {
  int dumps = 0;
  const auto listed = ostrel::listInterfaceAddresses([&](std::uint16_t type) {
    const bool first = dumps++ < 2;
    const Bytes dump =
        type == RTM_GETADDR ? (first ? firstAddrs : laterAddrs) : (first ? firstLinks : laterLinks);
    return std::expected<std::vector<std::uint8_t>, int>(std::in_place, dump.begin(), dump.end());
  });

  // What the rule makes of each take, in turn.
  for (int take = 1; take <= 3; ++take) {
    const Bytes addrs = take == 1 ? firstAddrs : laterAddrs;
    const Bytes links = take == 1 ? firstLinks : laterLinks;
    const int before = 2 * (take - 1);
    // The address dump is split and its end read before the link dump is taken.
    for (const int dumped : {1, 2}) {
      const Bytes dump = dumped == 1 ? addrs : links;
      const int dumpsSoFar = before + dumped;
      if (!splits(dump)) {
        check(dumps == dumpsSoFar, "a dump that does not split is not taken again");
        check(!listed &&
                  listed.error().text() == "route ip+net: parsenetlinkmessage: invalid argument",
              "a dump that does not split fails the listing");
        return;
      }
      if (const int code = endCode(dump); code != 0) {
        check(dumps == dumpsSoFar, "a dump ended with an error is not taken again");
        check(!listed &&
                  listed.error().text() == "route ip+net: netlinkrib: " + ostrel::errnoText(code),
              "a dump ended with an error fails the listing with the error's text");
        return;
      }
    }
    const auto walked = ostrel::addressesFromDumps(*ostrel::splitNetlinkMessages(addrs),
                                                   *ostrel::splitNetlinkMessages(links));
    const bool torn = marked(addrs) || marked(links);
    const bool vanished = !walked && walked.error().text() == kNoSuchInterface;
    if (!torn && !vanished) {
      check(dumps == before + 2, "a consistent take is the last");
      check(listed.has_value() == walked.has_value() &&
                (listed ? *listed == *walked : listed.error() == walked.error()),
            "the listing is the walk of the first consistent take");
      return;
    }
    if (take == 3) {
      check(dumps == 6, "three inconsistent takes and no more");
      check(!listed, "a third inconsistent take fails the listing");
      check(listed.error().text() == (walked ? kInterrupted : walked.error().text()),
            "a third inconsistent take fails with its own text", listed.error().text());
    }
  }
}

// Whether an interface message's payload is a 16-byte header and attributes that split, one of
// them IFLA_WIRELESS.
bool wirelessEventAlone(Bytes payload) {
  if (payload.size() < 16) return false;
  bool wireless = false;
  for (std::size_t at = 16; at < payload.size();) {
    if (payload.size() - at < 4) return false;
    const std::size_t length = read16(payload, at);
    if (length < 4 || length > payload.size() - at) return false;
    wireless = wireless || read16(payload, at + 2) == IFLA_WIRELESS;
    at += std::min(align4(length), payload.size() - at);
  }
  return wireless;
}

// A notification datagram calls for a new listing exactly when it does not split, or holds an
// address message, an interface deletion, or an interface message that is not a wireless event
// alone (its attributes split and one is IFLA_WIRELESS).
void checkNotification(Bytes datagram,
                       const ostrel::Result<std::vector<NetlinkMessage>>& messages) {
  bool change = !messages;
  if (messages) {
    for (const NetlinkMessage& message : *messages) {
      if (message.type == RTM_NEWADDR || message.type == RTM_DELADDR ||
          message.type == RTM_DELLINK) {
        change = true;
      } else if (message.type == RTM_NEWLINK) {
        change = change || !wirelessEventAlone(message.payload);
      }
    }
  }
  check(ostrel::announcesChange(datagram) == change,
        "a notification calls for a listing when it does not split or tells of a change");

  // The watcher's reading: whole only when the datagram splits, and at most one notice per
  // address or interface message.
  std::vector<ostrel::RouteNotice> notices;
  const bool readable = ostrel::readNotices(datagram, notices);
  check(!readable || messages.has_value(), "a datagram that does not split is not read whole");
  std::size_t told = 0;
  if (messages) {
    for (const NetlinkMessage& message : *messages) {
      told += message.type == RTM_NEWADDR || message.type == RTM_DELADDR ||
                      message.type == RTM_NEWLINK || message.type == RTM_DELLINK
                  ? 1
                  : 0;
    }
    check(notices.size() <= told, "at most one notice per address or interface message");
  }
}

// One interface's walk fails as the whole walk does, and otherwise keeps some of its addresses,
// in its order.
void checkNamedWalk(const std::vector<NetlinkMessage>& addrs,
                    const std::vector<NetlinkMessage>& links,
                    const ostrel::Result<std::vector<ListedAddress>>& all) {
  for (const std::string_view name : {"eth0", "lo", ""}) {
    const auto named = ostrel::addressesOfFromDumps(addrs, links, name);
    if (!all) {
      check(!named && named.error() == all.error(), "one interface's walk fails as the walk does");
      continue;
    }
    check(named.has_value(), "one interface's walk succeeds where the walk does");
    if (!*named) continue;
    auto from = all->begin();
    for (const ListedAddress& kept : **named) {
      from = std::find(from, all->end(), kept);
      check(from != all->end(), "one interface's addresses are the walk's, in its order");
      ++from;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input input(Bytes(data, size));
  const std::size_t addressBytes = input.littleEndian16();
  const Bytes addressDump = input.take(addressBytes);
  const Bytes linkDump = input.rest();

  const auto addrs = ostrel::splitNetlinkMessages(addressDump);
  checkSplit(addressDump, addrs);
  const auto links = ostrel::splitNetlinkMessages(linkDump);
  checkSplit(linkDump, links);

  checkNotification(addressDump, addrs);
  checkNotification(linkDump, links);

  checkTakes(addressDump, linkDump, addressDump, linkDump);
  if (!addrs || !links) return 0;
  const std::vector<std::uint8_t> cleanAddrs = unmarked(addressDump);
  const std::vector<std::uint8_t> cleanLinks = unmarked(linkDump);
  checkTakes(addressDump, linkDump, cleanAddrs, cleanLinks);

  const auto all = ostrel::addressesFromDumps(*addrs, *links);
  checkWalk(*addrs, *links, all);
  checkNamedWalk(*addrs, *links, all);
  return 0;
}
