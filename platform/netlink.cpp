// Listing the host's interface addresses over rtnetlink.
//
// The listing runs in steps, one function each:
//   walkNetlinkMessages     bytes -> each message in turn, by the split rules
//   takeDump                one take of a dump over a fresh socket, collecting the reply
//                           datagrams
//   dumpRoutingTable        the dump, taken again peeking at each datagram when one did not
//                           fit the receive buffer
//   splitNetlinkMessages    collected bytes -> messages
//   endCode                 the error code the kernel put in a dump's end
//   interfaceTable          the interface indexes named by the link dump
//   interfaceNamed          the index of the interface with a given name
//   addressFromMessage      what one address message adds to the list
//   walkAddresses           the walk over the address dump, keeping every interface's addresses
//                           or one interface's
//   takeListing             address dump, split, link dump, split, walk; taken again when the
//                           two dumps do not show one consistent view
//   listInterfaceAddresses  the listing of every interface's addresses
//   listAddressesOf         the listing of one interface's
//   announcesChange         whether a notification calls for a new listing
//   readNotices             what each address and interface message of a notification says
//
// The pure steps read only inside the spans they are given, whatever the bytes hold: every
// length is checked against the bytes that remain before anything is read.
//
// Choices for input the kernel never produces:
// - Bytes left over after the last whole message (fewer than a message header), or after the
//   last whole attribute (fewer than an attribute header), fail the split like any other
//   length that does not fit.
// - A message whose length is not a multiple of 4 must still be followed by its padding: its
//   rounded length has to fit in the bytes that remain, also for the last message.
// - An attribute's own length has to fit in the bytes that remain; its padding may be missing
//   after the last attribute of a message.
// - An address message shorter than its 8-byte header, or an interface message shorter than
//   its 16-byte header, fails like attributes that do not split: its header and attributes
//   cannot be told apart.
// - An IPv4 address message whose chosen attribute holds fewer than four bytes carries no
//   IPv4 address and adds nothing, like a message of an unknown family.
// - Prefix lengths above the family's width give a mask of all ones.
// - An IFA_FLAGS shorter than its 4 bytes, or an IFA_CACHEINFO shorter than its 16, is passed
//   over as if it were not there; of two, the first counts.
// - A dump's end whose payload is shorter than the code it carries: an NLMSG_DONE reads as a
//   dump that ended without an error, an NLMSG_ERROR as EINVAL, as does an NLMSG_ERROR with
//   code 0 (an acknowledgement, which a dump request without NLM_F_ACK never gets).

#include "platform/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errno_text.h"
#include "platform/owned_fd.h"

namespace ostrel {
namespace {

constexpr std::size_t kMessageHeaderSize = 16;
constexpr std::size_t kAttributeHeaderSize = 4;
constexpr std::size_t kAddressHeaderSize = 8;
constexpr std::size_t kInterfaceHeaderSize = 16;
static_assert(sizeof(nlmsghdr) == kMessageHeaderSize);
static_assert(sizeof(rtattr) == kAttributeHeaderSize);
static_assert(sizeof(ifaddrmsg) == kAddressHeaderSize);
static_assert(sizeof(ifinfomsg) == kInterfaceHeaderSize);

// Every dump request carries this sequence number; every reply must echo it.
constexpr std::uint32_t kDumpSequence = 1;

using Bytes = std::span<const std::uint8_t>;

// ---- Error texts ----------------------------------------------------------------------------

Error listingError(std::string_view text) {
  return Error("route ip+net: " + std::string(text));
}
Error ribError(int code) {
  return listingError("netlinkrib: " + errnoText(code));
}
Error messageSplitError() {
  return listingError("parsenetlinkmessage: " + errnoText(EINVAL));
}
Error attributeSplitError() {
  return listingError("parsenetlinkrouteattr: " + errnoText(EINVAL));
}
Error noSuchInterfaceError() {
  return listingError("no such network interface");
}

// What the walk over the dumps can find wrong with them.
enum class WalkFault {
  kAttributes,       // a message's header or attributes do not split
  kNoSuchInterface,  // an address names an interface the link dump does not
};

Error walkError(WalkFault fault) {
  return fault == WalkFault::kNoSuchInterface ? noSuchInterfaceError() : attributeSplitError();
}

// ---- Byte helpers ---------------------------------------------------------------------------

constexpr std::size_t align4(std::size_t length) {
  return (length + 3) & ~std::size_t{3};
}

// Whether `length` bytes and their padding to a multiple of 4 fit into `available`, without
// rounding up first: with a 32-bit size_t a length near 2^32 rounds up to 0.
constexpr bool fitsAligned(std::size_t length, std::size_t available) {
  return length <= available && available - length >= (4 - length % 4) % 4;
}

// Netlink speaks host byte order. The caller has checked that the value lies inside `bytes`.
template <class T>
T readAt(Bytes bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Calls `visit` with each message of `bytes` in order, by the netlink split rules; false when
// the bytes do not split into whole messages (the messages before the fault have been visited).
template <class Visit>
bool walkNetlinkMessages(Bytes bytes, Visit visit) {
  while (!bytes.empty()) {
    if (bytes.size() < kMessageHeaderSize) return false;
    const std::size_t length = readAt<std::uint32_t>(bytes, offsetof(nlmsghdr, nlmsg_len));
    if (length < kMessageHeaderSize || !fitsAligned(length, bytes.size())) return false;
    NetlinkMessage message;
    message.type = readAt<std::uint16_t>(bytes, offsetof(nlmsghdr, nlmsg_type));
    message.flags = readAt<std::uint16_t>(bytes, offsetof(nlmsghdr, nlmsg_flags));
    message.seq = readAt<std::uint32_t>(bytes, offsetof(nlmsghdr, nlmsg_seq));
    message.pid = readAt<std::uint32_t>(bytes, offsetof(nlmsghdr, nlmsg_pid));
    message.payload = bytes.subspan(kMessageHeaderSize, length - kMessageHeaderSize);
    visit(message);
    bytes = bytes.subspan(align4(length));
  }
  return true;
}

// ---- The socket -----------------------------------------------------------------------------

sockaddr_nl kernelAddress() {
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = 0;
  return address;
}

// ---- One dump -------------------------------------------------------------------------------

// The link dump asks the kernel to leave each interface's statistics out (IFLA_EXT_MASK with
// RTEXT_FILTER_SKIP_STATS). Sending the mask also makes the kernel size each reply datagram
// for the longest interface message it will hold: without it the kernel leaves out, silently,
// any interface whose message exceeds about 32 KiB (one with many long alternative names),
// and every address of that interface then names an interface missing from the dump.
constexpr std::size_t kExtMaskAttributeSize = kAttributeHeaderSize + sizeof(std::uint32_t);

// A dump request for all families: the message header and the request type's own family
// header, zero but for the type, flags and sequence number (family AF_UNSPEC); for the link
// dump followed by the extended-information mask.
std::vector<std::uint8_t> dumpRequest(std::uint16_t type) {
  const bool links = type == RTM_GETLINK;
  const std::size_t familyHeader = links ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
  std::vector<std::uint8_t> request(
      kMessageHeaderSize + familyHeader + (links ? kExtMaskAttributeSize : 0), 0);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = kDumpSequence;
  header.nlmsg_pid = 0;
  std::memcpy(request.data(), &header, sizeof header);
  if (links) {
    const rtattr mask{static_cast<unsigned short>(kExtMaskAttributeSize), IFLA_EXT_MASK};
    const std::uint32_t filter = RTEXT_FILTER_SKIP_STATS;
    std::uint8_t* at = request.data() + kMessageHeaderSize + familyHeader;
    std::memcpy(at, &mask, sizeof mask);
    std::memcpy(at + sizeof mask, &filter, sizeof filter);
  }
  return request;
}

enum class DatagramVerdict { kMore, kDone, kForeign, kUnsplittable };

// Whether a reply datagram ends the dump. Its messages are checked in order up to the first
// NLMSG_DONE or NLMSG_ERROR, either of which ends it (the listing reads the code they carry);
// what follows in the same datagram is no longer part of the dump.
DatagramVerdict judgeDatagram(Bytes datagram, std::uint32_t portId) {
  std::optional<DatagramVerdict> decided;
  const bool splits = walkNetlinkMessages(datagram, [&](const NetlinkMessage& message) {
    if (decided) return;
    if (message.seq != kDumpSequence || message.pid != portId) {
      decided = DatagramVerdict::kForeign;
    } else if (message.type == NLMSG_DONE || message.type == NLMSG_ERROR) {
      decided = DatagramVerdict::kDone;
    }
  });
  if (!splits) return DatagramVerdict::kUnsplittable;
  return decided.value_or(DatagramVerdict::kMore);
}

ssize_t receive(int fd, void* buffer, std::size_t size, int flags) {
  for (;;) {
    ssize_t got = ::recv(fd, buffer, size, flags);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// The receive buffer of a dump. The kernel builds each reply datagram no larger than the
// largest of about a page (at most 8 KiB), the longest receive asked for on the socket, which
// it caps just below 32 KiB, and, for the link dump, the longest interface message: on a host
// without an interface message over 32 KiB every datagram fits here whole, and a longer one is
// taken by the peeking take.
constexpr std::size_t kReceiveBufferSize = 32768;

// How the datagrams of a dump are received: each with one receive that also tells the
// datagram's whole size, or, after a datagram did not fit, each after a peek at its size, so
// that the buffer is grown before the receive and none is cut short.
enum class Receiving { kDirect, kPeekFirst };

// What one take of a dump gives: the collected datagrams, the error code of a failed socket
// call or EINVAL for a foreign reply, or, receiving directly, nothing when a datagram did not fit
// the buffer (its cut bytes are never used).
using DumpTake = std::expected<std::optional<std::vector<std::uint8_t>>, int>;

// A datagram that does not split into messages ends the collection too; the split of the
// collected bytes then fails.
DumpTake takeDump(std::uint16_t type, std::size_t capacity, Receiving receiving) {
  // A routing socket that lives for this one dump. The send binds it to a port id of the
  // kernel's choosing, which the replies are checked against.
  const OwnedFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return std::unexpected(errno);
  const int fd = socket.get();

  const std::vector<std::uint8_t> request = dumpRequest(type);
  const sockaddr_nl kernel = kernelAddress();
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(errno);

  sockaddr_nl bound{};
  socklen_t boundSize = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) {
    return std::unexpected(errno);
  }
  const std::uint32_t portId = bound.nl_pid;

  // Never cleared: only what a receive wrote into it is read.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::vector<std::uint8_t> collected;
  for (;;) {
    if (receiving == Receiving::kPeekFirst) {
      const ssize_t pending = receive(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
      if (pending < 0) return std::unexpected(errno);
      if (static_cast<std::size_t>(pending) > capacity) {
        capacity = static_cast<std::size_t>(pending);
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      }
    }
    // With MSG_TRUNC the receive gives the datagram's whole size, also when it was cut.
    const ssize_t got = receive(fd, buffer.get(), capacity, MSG_TRUNC);
    if (got < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(got) > capacity) return std::nullopt;
    if (static_cast<std::size_t>(got) < kMessageHeaderSize) return std::unexpected(EINVAL);

    const Bytes datagram(buffer.get(), static_cast<std::size_t>(got));
    collected.insert(collected.end(), datagram.begin(), datagram.end());
    switch (judgeDatagram(datagram, portId)) {
      case DatagramVerdict::kMore:
        break;
      case DatagramVerdict::kForeign:
        return std::unexpected(EINVAL);
      case DatagramVerdict::kDone:
      case DatagramVerdict::kUnsplittable:
        return collected;
    }
  }
}

}  // namespace

// Taken again over a fresh socket, peeking at each datagram's size first, when a datagram did
// not fit the buffer: the collection never holds a datagram cut short.
std::expected<std::vector<std::uint8_t>, int> dumpRoutingTable(std::uint16_t type,
                                                               std::size_t bufferSize) {
  auto direct = takeDump(type, bufferSize, Receiving::kDirect);
  if (!direct) return std::unexpected(direct.error());
  if (*direct) return std::move(**direct);
  auto peeked = takeDump(type, bufferSize, Receiving::kPeekFirst);
  if (!peeked) return std::unexpected(peeked.error());
  // A peeked datagram always fits the grown buffer; were it not to, it would not be used.
  if (!*peeked) return std::unexpected(EMSGSIZE);
  return std::move(**peeked);
}

std::expected<std::vector<std::uint8_t>, int> dumpRoutingTable(std::uint16_t type) {
  return dumpRoutingTable(type, kReceiveBufferSize);
}

namespace {

// ---- Attributes -----------------------------------------------------------------------------

struct RouteAttribute {
  std::uint16_t type = 0;
  Bytes value;
};

// Calls `visit` with each attribute that follows a message's fixed header, in order; false
// when they do not split (the attributes before the fault have been visited).
template <class Visit>
bool walkRouteAttributes(Bytes bytes, Visit visit) {
  while (!bytes.empty()) {
    if (bytes.size() < kAttributeHeaderSize) return false;
    const auto length = readAt<std::uint16_t>(bytes, 0);
    if (length < kAttributeHeaderSize || length > bytes.size()) return false;
    visit(RouteAttribute{readAt<std::uint16_t>(bytes, 2),
                         bytes.subspan(kAttributeHeaderSize, length - kAttributeHeaderSize)});
    bytes = bytes.subspan(std::min(align4(length), bytes.size()));
  }
  return true;
}

// What an address message's attributes tell: the attribute that gives its address, the first
// one, where an IFA_LOCAL anywhere in the message puts every IFA_ADDRESS out of the running (on a
// point-to-point link IFA_ADDRESS is the peer), none when there are no attributes; and the
// first IFA_FLAGS and IFA_CACHEINFO long enough for what is read of them. One walk, whatever
// the family.
struct AddressAttributes {
  std::optional<RouteAttribute> chosen;
  std::optional<std::uint32_t> flags;
  std::optional<std::uint32_t> preferredLifetime;
};

std::expected<AddressAttributes, WalkFault> addressAttributes(Bytes attributes) {
  AddressAttributes found;
  std::optional<RouteAttribute> first;
  std::optional<RouteAttribute> firstBesideAddress;
  bool hasLocal = false;
  const bool splits = walkRouteAttributes(attributes, [&](const RouteAttribute& attribute) {
    if (!first) first = attribute;
    if (!firstBesideAddress && attribute.type != IFA_ADDRESS) firstBesideAddress = attribute;
    hasLocal = hasLocal || attribute.type == IFA_LOCAL;
    if (attribute.type == IFA_FLAGS && !found.flags &&
        attribute.value.size() >= sizeof(std::uint32_t)) {
      found.flags = readAt<std::uint32_t>(attribute.value, 0);
    }
    if (attribute.type == IFA_CACHEINFO && !found.preferredLifetime &&
        attribute.value.size() >= sizeof(ifa_cacheinfo)) {
      found.preferredLifetime =
          readAt<std::uint32_t>(attribute.value, offsetof(ifa_cacheinfo, ifa_prefered));
    }
  });
  if (!splits) return std::unexpected(WalkFault::kAttributes);
  found.chosen = hasLocal ? firstBesideAddress : first;
  return found;
}

// ---- Interfaces -----------------------------------------------------------------------------

// The interface indexes of the link dump, sorted.
using InterfaceTable = std::vector<std::uint32_t>;

// The indexes of the RTM_NEWLINK messages before the first NLMSG_DONE of the link dump.
std::expected<InterfaceTable, WalkFault> interfaceTable(const std::vector<NetlinkMessage>& links) {
  InterfaceTable table;
  table.reserve(links.size());
  for (const NetlinkMessage& message : links) {
    if (message.type == NLMSG_DONE) break;
    if (message.type != RTM_NEWLINK) continue;
    if (message.payload.size() < kInterfaceHeaderSize ||
        !walkRouteAttributes(message.payload.subspan(kInterfaceHeaderSize),
                             [](const RouteAttribute&) {})) {
      return std::unexpected(WalkFault::kAttributes);
    }
    table.push_back(readAt<std::uint32_t>(message.payload, offsetof(ifinfomsg, ifi_index)));
  }
  std::ranges::sort(table);
  return table;
}

// The index of the RTM_NEWLINK message before the first NLMSG_DONE whose IFLA_IFNAME, up to
// its terminating NUL, is `name`; for messages interfaceTable has checked.
std::optional<std::uint32_t> interfaceNamed(const std::vector<NetlinkMessage>& links,
                                            std::string_view name) {
  for (const NetlinkMessage& message : links) {
    if (message.type == NLMSG_DONE) break;
    if (message.type != RTM_NEWLINK) continue;
    bool named = false;
    walkRouteAttributes(
        message.payload.subspan(kInterfaceHeaderSize), [&](const RouteAttribute& attribute) {
          if (attribute.type != IFLA_IFNAME) return;
          std::string_view text(reinterpret_cast<const char*>(attribute.value.data()),
                                attribute.value.size());
          text = text.substr(0, text.find('\0'));
          named = named || text == name;
        });
    if (named) return readAt<std::uint32_t>(message.payload, offsetof(ifinfomsg, ifi_index));
  }
  return std::nullopt;
}

// ---- Addresses ------------------------------------------------------------------------------

Ip16 prefixMask(int prefixLength, int width) {
  Ip16 mask{};
  const int ones = std::min(prefixLength, width);
  for (int bit = 0; bit < ones; ++bit)
    mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return mask;
}

// What one RTM_NEWADDR message adds to the list: an address or nothing; or the failure of the
// whole listing.
std::expected<std::optional<ListedAddress>, WalkFault> addressFromMessage(
    const NetlinkMessage& message, const InterfaceTable& interfaces) {
  const Bytes payload = message.payload;
  if (payload.size() < kAddressHeaderSize) return std::unexpected(WalkFault::kAttributes);
  const std::uint8_t family = payload[offsetof(ifaddrmsg, ifa_family)];
  const int prefixLength = payload[offsetof(ifaddrmsg, ifa_prefixlen)];
  const auto index = readAt<std::uint32_t>(payload, offsetof(ifaddrmsg, ifa_index));

  if (!std::ranges::binary_search(interfaces, index)) {
    return std::unexpected(WalkFault::kNoSuchInterface);
  }
  const auto attributes = addressAttributes(payload.subspan(kAddressHeaderSize));
  if (!attributes) return std::unexpected(attributes.error());
  if (!attributes->chosen) return std::nullopt;
  const Bytes value = attributes->chosen->value;

  ListedAddress listed;
  listed.prefixLength = prefixLength;
  listed.scope = payload[offsetof(ifaddrmsg, ifa_scope)];
  listed.flags = attributes->flags.value_or(payload[offsetof(ifaddrmsg, ifa_flags)]);
  listed.preferredLifetime = attributes->preferredLifetime;
  if (family == AF_INET) {
    if (value.size() < 4) return std::nullopt;
    Ip4 v4{};
    std::copy_n(value.begin(), 4, v4.begin());
    listed.address = mappedFromIpv4(v4);
    listed.mask = prefixMask(prefixLength, 32);
    listed.ipv4 = true;
    return listed;
  }
  if (family == AF_INET6) {
    listed.address = Ip16{};
    std::copy_n(value.begin(), std::min<std::size_t>(value.size(), 16), listed.address.begin());
    listed.mask = prefixMask(prefixLength, 128);
    return listed;
  }
  return std::nullopt;
}

// The interfaces whose addresses a walk keeps: every one, or the one with this name.
using InterfaceFilter = std::optional<std::string_view>;

struct Walked {
  std::vector<ListedAddress> addresses;
  bool interfaceFound = true;  // with a name: the link dump names that interface
};

// Walks the address messages up to the first NLMSG_DONE against the link dump's interfaces.
// Every address message is checked, also those the filter does not keep.
std::expected<Walked, WalkFault> walkAddresses(const std::vector<NetlinkMessage>& addrs,
                                               const std::vector<NetlinkMessage>& links,
                                               InterfaceFilter only = std::nullopt) {
  const auto interfaces = interfaceTable(links);
  if (!interfaces) return std::unexpected(interfaces.error());
  std::optional<std::uint32_t> kept;
  if (only) kept = interfaceNamed(links, *only);
  Walked walked;
  walked.interfaceFound = !only || kept.has_value();
  for (const NetlinkMessage& message : addrs) {
    if (message.type == NLMSG_DONE) break;
    if (message.type != RTM_NEWADDR) continue;
    auto address = addressFromMessage(message, *interfaces);
    if (!address) return std::unexpected(address.error());
    if (!*address) continue;
    if (only && (!kept ||
                 readAt<std::uint32_t>(message.payload, offsetof(ifaddrmsg, ifa_index)) != *kept)) {
      continue;
    }
    walked.addresses.push_back(**address);
  }
  return walked;
}

// The error code the kernel put in the dump's end, its first NLMSG_DONE or NLMSG_ERROR, as a
// positive errno; 0 when the dump ended without an error or has no end. The kernel writes the
// negated code: in NLMSG_DONE the result of the dump itself, in NLMSG_ERROR (a request it
// refused before dumping anything) the first field of the reply.
int endCode(const std::vector<NetlinkMessage>& messages) {
  for (const NetlinkMessage& message : messages) {
    if (message.type != NLMSG_DONE && message.type != NLMSG_ERROR) continue;
    const int noError = message.type == NLMSG_DONE ? 0 : EINVAL;
    if (message.payload.size() < sizeof(std::int32_t)) return noError;
    const auto code = readAt<std::int32_t>(message.payload, 0);
    if (code == 0) return noError;
    // A positive code, or one whose negation does not fit, is no errno.
    return code < 0 && code > std::numeric_limits<std::int32_t>::min() ? -code : EINVAL;
  }
  return 0;
}

// The messages of one dump, split, or the listing's failure: a dump that does not split, or
// one the kernel ended with an error.
Result<std::vector<NetlinkMessage>> dumpMessages(const std::vector<std::uint8_t>& bytes) {
  auto messages = splitNetlinkMessages(bytes);
  if (!messages) return messages;
  if (const int code = endCode(*messages); code != 0) return std::unexpected(ribError(code));
  return messages;
}

// Whether the kernel marked a reply of this dump as interrupted: the table changed while the
// dump ran, so entries may be missing or listed twice.
bool interrupted(const std::vector<NetlinkMessage>& messages) {
  for (const NetlinkMessage& message : messages) {
    if ((message.flags & NLM_F_DUMP_INTR) != 0) return true;
    if (message.type == NLMSG_DONE) break;
  }
  return false;
}

}  // namespace

Result<std::vector<NetlinkMessage>> splitNetlinkMessages(std::span<const std::uint8_t> bytes) {
  std::vector<NetlinkMessage> messages;
  if (!walkNetlinkMessages(bytes, [&](const NetlinkMessage& m) { messages.push_back(m); })) {
    return std::unexpected(messageSplitError());
  }
  return messages;
}

bool announcesChange(std::span<const std::uint8_t> datagram) {
  bool change = false;
  const bool splits = walkNetlinkMessages(datagram, [&](const NetlinkMessage& message) {
    if (message.type == RTM_NEWADDR || message.type == RTM_DELADDR || message.type == RTM_DELLINK) {
      change = true;
    } else if (message.type == RTM_NEWLINK) {
      bool wireless = false;
      const bool attributes = message.payload.size() >= kInterfaceHeaderSize &&
                              walkRouteAttributes(message.payload.subspan(kInterfaceHeaderSize),
                                                  [&](const RouteAttribute& a) {
                                                    wireless |= a.type == IFLA_WIRELESS;
                                                  });
      change = change || !attributes || !wireless;
    }
  });
  return change || !splits;
}

namespace {

// The notice of one address message; nothing when it carries no address of its family; false
// when its header or attributes do not split.
bool addressNotice(const NetlinkMessage& message, std::vector<RouteNotice>& notices) {
  const Bytes payload = message.payload;
  if (payload.size() < kAddressHeaderSize) return false;
  const auto attributes = addressAttributes(payload.subspan(kAddressHeaderSize));
  if (!attributes) return false;
  if (!attributes->chosen) return true;
  const Bytes value = attributes->chosen->value;
  const std::uint8_t family = payload[offsetof(ifaddrmsg, ifa_family)];
  RouteNotice notice;
  notice.kind = message.type == RTM_NEWADDR ? RouteNotice::Kind::kAddressAdded
                                            : RouteNotice::Kind::kAddressRemoved;
  notice.interfaceIndex =
      static_cast<int>(readAt<std::uint32_t>(payload, offsetof(ifaddrmsg, ifa_index)));
  notice.prefixLength = payload[offsetof(ifaddrmsg, ifa_prefixlen)];
  notice.addressFlags = attributes->flags.value_or(payload[offsetof(ifaddrmsg, ifa_flags)]);
  notice.preferredLifetime = attributes->preferredLifetime;
  if (family == AF_INET && value.size() >= 4) {
    Ip4 v4{};
    std::copy_n(value.begin(), 4, v4.begin());
    notice.address = mappedFromIpv4(v4);
    notice.ipv4 = true;
  } else if (family == AF_INET6 && value.size() >= 16) {
    std::copy_n(value.begin(), 16, notice.address.begin());
  } else {
    return true;
  }
  notices.push_back(notice);
  return true;
}

// The notice of one interface message; nothing for a wireless event alone; false when its
// header or attributes do not split.
bool linkNotice(const NetlinkMessage& message, std::vector<RouteNotice>& notices) {
  const Bytes payload = message.payload;
  if (payload.size() < kInterfaceHeaderSize) return false;
  RouteNotice notice;
  notice.kind = message.type == RTM_NEWLINK ? RouteNotice::Kind::kLinkChanged
                                            : RouteNotice::Kind::kLinkRemoved;
  notice.interfaceIndex =
      static_cast<int>(readAt<std::uint32_t>(payload, offsetof(ifinfomsg, ifi_index)));
  notice.flags = readAt<std::uint32_t>(payload, offsetof(ifinfomsg, ifi_flags));
  bool wireless = false;
  const bool splits = walkRouteAttributes(
      payload.subspan(kInterfaceHeaderSize), [&](const RouteAttribute& attribute) {
        if (attribute.type == IFLA_WIRELESS) wireless = true;
        if (attribute.type != IFLA_IFNAME) return;
        std::string_view text(reinterpret_cast<const char*>(attribute.value.data()),
                              attribute.value.size());
        notice.name = std::string(text.substr(0, text.find('\0')));
      });
  if (!splits) return false;
  if (wireless && message.type == RTM_NEWLINK) return true;
  notices.push_back(std::move(notice));
  return true;
}

}  // namespace

bool readNotices(std::span<const std::uint8_t> bytes, std::vector<RouteNotice>& notices) {
  bool readable = true;
  const bool splits = walkNetlinkMessages(bytes, [&](const NetlinkMessage& message) {
    if (!readable) return;
    if (message.type == RTM_NEWADDR || message.type == RTM_DELADDR) {
      readable = addressNotice(message, notices);
    } else if (message.type == RTM_NEWLINK || message.type == RTM_DELLINK) {
      readable = linkNotice(message, notices);
    }
  });
  return splits && readable;
}

Result<std::vector<ListedAddress>> addressesFromDumps(const std::vector<NetlinkMessage>& addrs,
                                                      const std::vector<NetlinkMessage>& links) {
  auto listed = walkAddresses(addrs, links);
  if (!listed) return std::unexpected(walkError(listed.error()));
  return std::move(listed->addresses);
}

Result<std::optional<std::vector<ListedAddress>>> addressesOfFromDumps(
    const std::vector<NetlinkMessage>& addrs, const std::vector<NetlinkMessage>& links,
    std::string_view name) {
  auto listed = walkAddresses(addrs, links, name);
  if (!listed) return std::unexpected(walkError(listed.error()));
  if (!listed->interfaceFound) return std::nullopt;
  return std::move(listed->addresses);
}

namespace {

Result<Walked> takeListing(const RoutingTableDump& dump, InterfaceFilter only) {
  for (int take = 1;; ++take) {
    const auto addressBytes = dump(RTM_GETADDR);
    if (!addressBytes) return std::unexpected(ribError(addressBytes.error()));
    const auto addressMessages = dumpMessages(*addressBytes);
    if (!addressMessages) return std::unexpected(addressMessages.error());

    const auto linkBytes = dump(RTM_GETLINK);
    if (!linkBytes) return std::unexpected(ribError(linkBytes.error()));
    const auto linkMessages = dumpMessages(*linkBytes);
    if (!linkMessages) return std::unexpected(linkMessages.error());

    // Two snapshots: an interrupted dump, or an address of an interface that had gone by the
    // time of the link dump, shows no consistent view, and both are taken again.
    const bool torn = interrupted(*addressMessages) || interrupted(*linkMessages);
    auto listed = walkAddresses(*addressMessages, *linkMessages, only);
    const bool consistent =
        !torn && (listed.has_value() || listed.error() != WalkFault::kNoSuchInterface);
    if (consistent || take == kListingTakes) {
      if (!listed) return std::unexpected(walkError(listed.error()));
      if (torn) return std::unexpected(ribError(EINTR));
      return std::move(*listed);
    }
  }
}

}  // namespace

Result<std::vector<ListedAddress>> listInterfaceAddresses(const RoutingTableDump& dump) {
  auto listed = takeListing(dump, std::nullopt);
  if (!listed) return std::unexpected(listed.error());
  return std::move(listed->addresses);
}

Result<std::optional<std::vector<ListedAddress>>> listAddressesOf(const RoutingTableDump& dump,
                                                                  std::string_view name) {
  auto listed = takeListing(dump, name);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->interfaceFound) return std::nullopt;
  return std::move(listed->addresses);
}

Result<std::vector<ListedAddress>> listInterfaceAddresses() {
  return listInterfaceAddresses([](std::uint16_t type) { return dumpRoutingTable(type); });
}

Result<std::optional<std::vector<ListedAddress>>> listAddressesOf(std::string_view name) {
  return listAddressesOf([](std::uint16_t type) { return dumpRoutingTable(type); }, name);
}

}  // namespace ostrel
