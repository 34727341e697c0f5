// The address listing's parsing, on crafted dump bytes framed as the kernel frames them.

#include "platform/netlink.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These texts are compared whole with error().text(), so any change to the wording of an error,
// even its punctuation, fails the cases that use them.
constexpr std::string_view kMessageSplitError =
    "route ip+net: parsenetlinkmessage: invalid argument";
constexpr std::string_view kAttributeSplitError =
    "route ip+net: parsenetlinkrouteattr: invalid argument";
constexpr std::string_view kNoSuchInterface = "route ip+net: no such network interface";

// The first two indexes are the ones standardLinks() names. A case that wants its address accepted
// has to use one of them, because an index absent from the link dump fails the whole listing.
constexpr std::uint32_t kLo = 1;
constexpr std::uint32_t kEth0 = 2;
constexpr std::uint32_t kGone = 7;  // an index the link dump does not name

// ---- Building dumps -------------------------------------------------------------------------

Bytes operator+(Bytes left, const Bytes& right) {
  // The left operand is a copy, so appending leaves the caller's bytes untouched, and a chain such
  // as a + b + done() builds up one buffer from left to right. Nothing is padded here: each piece
  // must already end on a multiple of 4 if another message or attribute is to follow it.
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Appends the value in host byte order, which is how netlink carries its header fields. The
// deduced type decides how many bytes are written, so callers cast to the exact field width: a
// plain int would add 4 bytes where a 16-bit field needs 2. T must be trivially copyable and
// without padding bytes.
template <class T>
void put(Bytes& out, T value) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), raw, raw + sizeof value);
}

// Pads by the size of the whole vector, not of the last piece, so the vector has to start where a
// message or attribute starts. 21 bytes grow to 24; 24 bytes stay as they are.
void padTo4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// A message header with an explicit length field, no payload.
Bytes header(std::uint32_t length, std::uint16_t type, std::uint16_t flags = NLM_F_MULTI,
             std::uint32_t seq = 1, std::uint32_t pid = 4242) {
  // The fields add up to 4 + 2 + 2 + 4 + 4 = 16 bytes. The length is written as given and never
  // checked against what follows, which lets the framing cases claim 15, 40 or 0xffffffff bytes.
  Bytes out;
  put(out, length);
  put(out, type);
  put(out, flags);
  put(out, seq);
  put(out, pid);
  return out;
}

// One message as the kernel frames it: header, payload, padding up to a multiple of 4.
Bytes message(std::uint16_t type, const Bytes& payload, std::uint16_t flags = NLM_F_MULTI,
              std::uint32_t seq = 1, std::uint32_t pid = 4242) {
  // The length counts header and payload but not the padding: a 5-byte payload gives length 21 in
  // a message that takes up 24 bytes. A reader therefore has to round the length up to find the
  // next header.
  Bytes out =
      header(static_cast<std::uint32_t>(16 + payload.size()), type, flags, seq, pid) + payload;
  padTo4(out);
  return out;
}

// The end of a dump, carrying the code the dump ended with: 0, or a negated errno.
Bytes done(std::int32_t code = 0) {
  // The 4-byte code makes this a 20-byte message. Cases that need an end without a code build it
  // with message(NLMSG_DONE, {}) instead.
  Bytes payload;
  put(payload, code);
  return message(NLMSG_DONE, payload);
}

// The kernel's refusal of a dump request: the negated errno, then the request's own header.
Bytes refusal(std::int32_t code) {
  // The payload is 4 + 16 = 20 bytes, so the message is 36 bytes long. With code 0 the same layout
  // is an acknowledgement, and the listing cases use refusal(0) for that.
  Bytes payload;
  put(payload, code);
  return message(NLMSG_ERROR, payload + header(16 + 4, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP));
}

// An attribute without the padding that would follow it.
Bytes unpaddedAttribute(std::uint16_t type, const Bytes& value) {
  // The length covers the 4-byte attribute header and the value, not the padding. The name "lo"
  // with its NUL is 3 bytes, so the length is 7 and the attribute ends one byte short of a
  // multiple of 4.
  Bytes out;
  put(out, static_cast<std::uint16_t>(4 + value.size()));
  put(out, type);
  return out + value;
}

// Padding keeps the next attribute aligned when attributes are joined with +. The length field
// still holds the unpadded size, so "lo" gives length 7 in 8 bytes.
Bytes attribute(std::uint16_t type, const Bytes& value) {
  Bytes out = unpaddedAttribute(type, value);
  padTo4(out);
  return out;
}

// Lays out the 8-byte ifaddrmsg by hand: four single bytes, then the 32-bit index. The attributes
// follow directly, since 8 is already a multiple of 4. Flags are 0 and the scope is universe;
// statedAddress() is the builder for cases where these matter.
Bytes addressPayload(std::uint8_t family, std::uint8_t prefixLength, std::uint32_t index,
                     const Bytes& attributes) {
  Bytes out{family, prefixLength, 0 /*flags*/, RT_SCOPE_UNIVERSE};
  put(out, index);
  return out + attributes;
}

// The type can be changed so that a case can wrap an address payload in RTM_DELADDR, which the
// walk over a dump must pass over.
Bytes addressMessage(std::uint8_t family, std::uint8_t prefixLength, std::uint32_t index,
                     const Bytes& attributes, std::uint16_t type = RTM_NEWADDR) {
  return message(type, addressPayload(family, prefixLength, index, attributes));
}

// The ifinfomsg ahead of the attributes is 16 bytes: family and a pad byte, the 16-bit device
// type, then index, flags and change mask of 4 bytes each. With no attributes the message still
// names its index, which is enough for the check that an address's interface exists.
Bytes linkMessage(std::uint32_t index, const Bytes& attributes) {
  Bytes out{AF_UNSPEC, 0};
  put(out, static_cast<std::uint16_t>(1));  // ARPHRD_ETHER
  put(out, index);
  put(out, static_cast<std::uint32_t>(0));  // flags
  put(out, static_cast<std::uint32_t>(0));  // change mask
  return message(RTM_NEWLINK, out + attributes);
}

// The trailing NUL belongs to the value and is counted in the attribute's length, so "eth0"
// becomes 5 bytes and its attribute has length 9.
Bytes text(std::string_view value) {
  Bytes out(value.begin(), value.end());
  out.push_back(0);
  return out;
}

// Turns a literal into the bytes an address attribute carries: 4 for IPv4, 16 for IPv6. A literal
// that does not parse makes value() throw, so a typing error in a case shows up at once and does
// not become odd bytes.
Bytes ip(std::string_view literal) {
  const Ip16 address = parseIpLiteral(literal).value();
  if (const auto v4 = ipv4Form(address); v4 && literal.find(':') == std::string_view::npos) {
    return Bytes(v4->begin(), v4->end());
  }
  return Bytes(address.begin(), address.end());
}

// lo and eth0, with their names, as the link dump lists them, ended with `code`.
Bytes standardLinks(std::int32_t code = 0) {
  return linkMessage(kLo, attribute(IFLA_IFNAME, text("lo"))) +
         linkMessage(kEth0, attribute(IFLA_IFNAME, text("eth0"))) + done(code);
}

// IFA_ADDRESS and IFA_LOCAL hold the same address, as on an interface without a peer; cases where
// the two differ build their own message. The label is "eth0" whatever the index, so it says
// nothing about which interface the address belongs to.
Bytes v4Address(std::string_view address, std::uint8_t prefixLength, std::uint32_t index = kEth0) {
  return addressMessage(AF_INET, prefixLength, index,
                        attribute(IFA_ADDRESS, ip(address)) + attribute(IFA_LOCAL, ip(address)) +
                            attribute(IFA_LABEL, text("eth0")));
}

// IPv6 messages carry IFA_ADDRESS alone here, with the full 16 bytes of the address.
Bytes v6Address(std::string_view address, std::uint8_t prefixLength, std::uint32_t index = kEth0) {
  return addressMessage(AF_INET6, prefixLength, index, attribute(IFA_ADDRESS, ip(address)));
}

// ---- Expected entries -----------------------------------------------------------------------

ListedAddress listedV4(std::string_view address, std::string_view mask, int prefixLength) {
  // The address is held in its 16-byte form, while an IPv4 mask fills only the first 4 bytes of
  // the mask field. Fields not set here keep their defaults, and they take part in the comparison
  // with what was listed, as far as the type's equality covers them.
  ListedAddress listed;
  listed.address = parseIpLiteral(address).value();
  const Ip4 mask4 = ipv4Form(parseIpLiteral(mask).value()).value();
  std::copy(mask4.begin(), mask4.end(), listed.mask.begin());
  listed.ipv4 = true;
  listed.prefixLength = prefixLength;
  return listed;
}

ListedAddress listedV6(std::string_view address, std::string_view mask, int prefixLength) {
  ListedAddress listed;
  listed.address = parseIpLiteral(address).value();
  listed.mask = parseIpLiteral(mask).value();
  listed.prefixLength = prefixLength;
  return listed;
}

// Masks are written out and not computed from the prefix length, so an expected entry can pair a
// mask with a length that does not match it, such as a full IPv4 mask with prefix length 40.
const std::string_view kMask32 = "255.255.255.255";
const std::string_view kMask24 = "255.255.255.0";
const std::string_view kMask8 = "255.0.0.0";
const std::string_view kMask128 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
const std::string_view kMask64 = "ffff:ffff:ffff:ffff::";

// Writes address and mask byte by byte in decimal for failure messages, so that entries differing
// only in their raw bytes can be told apart. Scope, flags and lifetime are not included: two
// entries that print alike may still differ in those.
std::string describe(const ListedAddress& listed) {
  std::string out = listed.ipv4 ? "v4 " : "v6 ";
  for (std::uint8_t byte : listed.address) out += std::to_string(byte) + ".";
  out += " mask ";
  for (std::uint8_t byte : listed.mask) out += std::to_string(byte) + ".";
  return out + " /" + std::to_string(listed.prefixLength);
}

// Runs the whole path from raw bytes to entries. The address dump is split first, so its framing
// error wins if both dumps are broken, and only two well-framed dumps reach addressesFromDumps().
// An empty result is a success and not an error.
Result<std::vector<ListedAddress>> walk(const Bytes& addressDump, const Bytes& linkDump) {
  const auto addresses = splitNetlinkMessages(addressDump);
  if (!addresses) return std::unexpected(addresses.error());
  const auto links = splitNetlinkMessages(linkDump);
  if (!links) return std::unexpected(links.error());
  return addressesFromDumps(*addresses, *links);
}

// ---- Splitting messages ---------------------------------------------------------------------

TEST(SplitNetlinkMessages, ReadsEveryHeaderFieldAndStepsOverPadding) {
  // A 5-byte payload: length 21, so the next message starts at 24.
  const Bytes bytes = message(RTM_NEWADDR, Bytes{1, 2, 3, 4, 5}, NLM_F_MULTI, 1, 777) +
                      message(NLMSG_DONE, Bytes{9, 9, 9, 9}, 0, 5, 6);
  // Checks the builder before the parser: 16 + 5 = 21 bytes padded to 24, then 16 + 4 = 20. If
  // this fails, the checks below would say nothing about the splitting.
  ASSERT_EQ(bytes.size(), 24u + 20u);

  const auto messages = splitNetlinkMessages(bytes);
  ASSERT_TRUE(messages.has_value()) << messages.error().text();
  ASSERT_EQ(messages->size(), 2u);
  const NetlinkMessage& first = (*messages)[0];
  EXPECT_EQ(first.type, RTM_NEWADDR);
  EXPECT_EQ(first.flags, NLM_F_MULTI);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.pid, 777u);
  // The payload ends after 5 bytes; the three padding bytes are stepped over and must not show up
  // in it.
  EXPECT_EQ(Bytes(first.payload.begin(), first.payload.end()), (Bytes{1, 2, 3, 4, 5}));
  // This header starts at byte 24. Its flags, sequence number and port id all differ from the
  // first message's, so fields carried over from there, or read at the unpadded offset 21, would
  // be noticed.
  const NetlinkMessage& second = (*messages)[1];
  EXPECT_EQ(second.type, NLMSG_DONE);
  EXPECT_EQ(second.flags, 0);
  EXPECT_EQ(second.seq, 5u);
  EXPECT_EQ(second.pid, 6u);
  EXPECT_EQ(Bytes(second.payload.begin(), second.payload.end()), (Bytes{9, 9, 9, 9}));
}

// Zero bytes are a valid, empty sequence. That differs from a fragment of 1 to 15 bytes, which
// cannot hold a header and is an error.
TEST(SplitNetlinkMessages, NoBytesAreNoMessages) {
  const auto messages = splitNetlinkMessages({});
  ASSERT_TRUE(messages.has_value());
  EXPECT_TRUE(messages->empty());
}

// One malformed byte sequence. The name becomes part of the test's name, so it must be unique
// within its suite and made only of characters GoogleTest accepts there.
struct BadFraming {
  const char* name;
  Bytes bytes;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it, failures would show the struct as a raw byte dump.
void PrintTo(const BadFraming& test, std::ostream* out) {
  *out << test.name;
}

class SplitNetlinkMessagesFails : public testing::TestWithParam<BadFraming> {};

// All the framing faults give the same error, and one bad message fails the whole split: the good
// message in front of it is not handed back.
TEST_P(SplitNetlinkMessagesFails, WithInvalidArgument) {
  const auto messages = splitNetlinkMessages(GetParam().bytes);
  ASSERT_FALSE(messages.has_value());
  EXPECT_EQ(messages.error().text(), kMessageSplitError);
}

// Each length is set against the bytes really there. 15 is below the 16-byte header; 40 claims
// more than the 32 bytes present; 24 after a good message meets only 16 remaining. Length 0
// matters because a reader that accepted it would never move forward.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SplitNetlinkMessagesFails,
    testing::Values(
        BadFraming{"LengthBelowHeader", header(15, RTM_NEWADDR) + Bytes(16, 0)},
        BadFraming{"LengthZero", header(0, RTM_NEWADDR) + done()},
        BadFraming{"LengthBeyondRemaining", header(40, RTM_NEWADDR) + Bytes(16, 0)},
        BadFraming{"LengthBeyondRemainingAfterGoodMessage", done() + header(24, NLMSG_DONE)},
        BadFraming{"LengthAtMaximum", header(0xffffffff, RTM_NEWADDR) + Bytes(16, 0)},
        // Rounded up to a multiple of 4 in a 32-bit size_t, 0xfffffffd to 0xffffffff wrap to 0.
        BadFraming{"LengthRoundingUpToZeroIn32Bits", header(0xfffffffd, RTM_NEWADDR) + done()},
        // The rounded length must fit, also for the last message: 17 bytes are one short of 20.
        BadFraming{"LastMessageWithoutItsPadding", header(17, RTM_NEWADDR) + Bytes{1}},
        BadFraming{"FragmentShorterThanHeaderAfterMessage", done() + Bytes(8, 0)},
        BadFraming{"FragmentAlone", Bytes(15, 0)}),
    [](const testing::TestParamInfo<BadFraming>& info) { return std::string(info.param.name); });

// ---- Walking the address dump ---------------------------------------------------------------

struct WalkCase {
  const char* name;
  // Complete dump bytes, including the closing message where the case wants one; the test adds
  // nothing to them.
  Bytes addressDump;
  Bytes linkDump;
  // Compared in order, entry by entry. Not looked at when an error is expected.
  std::vector<ListedAddress> expected;
  std::string_view error;  // empty when the walk succeeds
};

void PrintTo(const WalkCase& test, std::ostream* out) {
  *out << test.name;
}

class AddressesFromDumps : public testing::TestWithParam<WalkCase> {};

// Takes one of two paths for each case, chosen by whether an error text is given. A failure is a
// failure of the whole walk, with no partial list beside it.
TEST_P(AddressesFromDumps, ListsOrFails) {
  const WalkCase& test = GetParam();
  const auto listed = walk(test.addressDump, test.linkDump);
  if (!test.error.empty()) {
    // The text after << is evaluated only when the assertion fails, that is when there is a list,
    // so reading its size there is valid.
    ASSERT_FALSE(listed.has_value()) << listed->size() << " addresses listed";
    EXPECT_EQ(listed.error().text(), test.error);
    return;
  }
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // This has to be a fatal assertion: the loop below indexes both vectors by the expected size.
  ASSERT_EQ(listed->size(), test.expected.size());
  for (std::size_t i = 0; i < test.expected.size(); ++i) {
    EXPECT_EQ((*listed)[i], test.expected[i])
        << "entry " << i << ": " << describe((*listed)[i]) << " != " << describe(test.expected[i]);
  }
}

std::vector<WalkCase> walkCases() {
  // The failing cases also fix the order of checks. The interface index is looked up before the
  // attributes are split, so a message with both faults gives the interface error. Broken
  // attributes are written as bytes, with the length first in little-endian order: {3, 0, 1, 0} is
  // length 3, below the 4-byte header, and {12, 0, ...} claims 12 where 8 bytes remain. A later
  // fault discards the addresses already found.
  return {
      {"AddressAlone",
       addressMessage(AF_INET, 24, kEth0, attribute(IFA_ADDRESS, ip("192.168.1.20"))) + done(),
       standardLinks(),
       {listedV4("192.168.1.20", kMask24, 24)},
       ""},
      {"PointToPointGivesLocalNotPeer",
       addressMessage(
           AF_INET, 32, kEth0,
           attribute(IFA_ADDRESS, ip("10.8.0.1")) + attribute(IFA_LOCAL, ip("10.8.0.2"))) +
           done(),
       standardLinks(),
       {listedV4("10.8.0.2", kMask32, 32)},
       ""},
      {"LocalBeforePeer",
       addressMessage(
           AF_INET, 32, kEth0,
           attribute(IFA_LOCAL, ip("10.8.0.2")) + attribute(IFA_ADDRESS, ip("10.8.0.1"))) +
           done(),
       standardLinks(),
       {listedV4("10.8.0.2", kMask32, 32)},
       ""},
      // The first attribute left gives the address, whatever its type: here the label "tun0".
      {"FirstAttributeLeftWhateverItsType",
       addressMessage(AF_INET, 32, kEth0,
                      attribute(IFA_ADDRESS, ip("10.8.0.1")) + attribute(IFA_LABEL, text("tun0")) +
                          attribute(IFA_LOCAL, ip("10.8.0.2"))) +
           done(),
       standardLinks(),
       {listedV4("116.117.110.48", kMask32, 32)},
       ""},
      {"Ipv4ValueLongerThanFourBytesGivesItsFirstFour",
       addressMessage(AF_INET, 8, kLo, attribute(IFA_ADDRESS, Bytes{127, 0, 0, 1, 99, 99})) +
           done(),
       standardLinks(),
       {listedV4("127.0.0.1", kMask8, 8)},
       ""},
      {"MappedIpv6StaysAnIpv6Entry",
       v6Address("::ffff:10.1.2.3", 128) + done(),
       standardLinks(),
       {listedV6("::ffff:10.1.2.3", kMask128, 128)},
       ""},
      {"Ipv6Address",
       v6Address("fe80::1c2:3ff:fe04:506", 64) + done(),
       standardLinks(),
       {listedV6("fe80::1c2:3ff:fe04:506", kMask64, 64)},
       ""},
      {"Ipv6ValueShortIsZeroFilledLongIsCut",
       addressMessage(AF_INET6, 16, kEth0, attribute(IFA_ADDRESS, Bytes{0x20, 0x01})) +
           addressMessage(AF_INET6, 128, kEth0,
                          attribute(IFA_ADDRESS, ip("2001:db8::1") + Bytes{7, 7})) +
           done(),
       standardLinks(),
       {listedV6("2001::", "ffff::", 16), listedV6("2001:db8::1", kMask128, 128)},
       ""},
      {"DumpOrderKept",
       v4Address("127.0.0.1", 8, kLo) + v4Address("192.168.1.20", 24) + v4Address("10.0.0.1", 24) +
           v6Address("::1", 128, kLo) + v6Address("fe80::1", 64) + done(),
       standardLinks(),
       {listedV4("127.0.0.1", kMask8, 8), listedV4("192.168.1.20", kMask24, 24),
        listedV4("10.0.0.1", kMask24, 24), listedV6("::1", kMask128, 128),
        listedV6("fe80::1", kMask64, 64)},
       ""},
      // Passed over without a look inside: neither the unknown index nor the broken
      // attributes of the RTM_DELADDR message count.
      {"OtherMessageTypesPassedOver",
       message(NLMSG_NOOP, {}) + v4Address("192.168.1.20", 24) +
           addressMessage(AF_INET, 24, kGone, Bytes{3, 0, 1, 0}, RTM_DELADDR) +
           linkMessage(kGone, {}) + v4Address("10.0.0.1", 24) + done(),
       standardLinks(),
       {listedV4("192.168.1.20", kMask24, 24), listedV4("10.0.0.1", kMask24, 24)},
       ""},
      {"NothingAfterDone",
       v4Address("192.168.1.20", 24) + done() + v4Address("10.0.0.1", 24) +
           v4Address("10.0.0.2", 24, kGone) +
           addressMessage(AF_INET, 24, kEth0, Bytes{3, 0, 1, 0}) + done(),
       standardLinks(),
       {listedV4("192.168.1.20", kMask24, 24)},
       ""},
      {"NoDoneAtAllListsEverything",
       v4Address("192.168.1.20", 24) + v4Address("10.0.0.1", 24),
       standardLinks(),
       {listedV4("192.168.1.20", kMask24, 24), listedV4("10.0.0.1", kMask24, 24)},
       ""},
      {"EmptyDump", done(), standardLinks(), {}, ""},
      {"UnknownFamilyAddsNothing",
       addressMessage(AF_PACKET, 24, kEth0, attribute(IFA_ADDRESS, ip("10.0.0.9"))) +
           v4Address("10.0.0.1", 24) + done(),
       standardLinks(),
       {listedV4("10.0.0.1", kMask24, 24)},
       ""},
      {"NoAttributesAddNothing",
       addressMessage(AF_INET, 24, kEth0, {}) + v4Address("10.0.0.1", 24) + done(),
       standardLinks(),
       {listedV4("10.0.0.1", kMask24, 24)},
       ""},
      {"Ipv4ValueUnderFourBytesAddsNothing",
       addressMessage(AF_INET, 24, kEth0, attribute(IFA_ADDRESS, Bytes{10, 0, 0})) +
           v4Address("10.0.0.1", 24) + done(),
       standardLinks(),
       {listedV4("10.0.0.1", kMask24, 24)},
       ""},
      {"LastAttributeWithoutItsPadding",
       addressMessage(
           AF_INET, 24, kEth0,
           attribute(IFA_ADDRESS, ip("10.0.0.1")) + unpaddedAttribute(IFA_LABEL, text("lo"))) +
           done(),
       standardLinks(),
       {listedV4("10.0.0.1", kMask24, 24)},
       ""},
      {"PrefixBeyondWidthGivesFullMask",
       addressMessage(AF_INET, 40, kEth0, attribute(IFA_ADDRESS, ip("10.0.0.1"))) + done(),
       standardLinks(),
       {listedV4("10.0.0.1", kMask32, 40)},
       ""},
      {"InterfaceMissingFailsEvenAfterEligibleAddress",
       v4Address("192.168.1.20", 24) + v4Address("10.0.0.1", 24, kGone) +
           v4Address("10.0.0.2", 24) + done(),
       standardLinks(),
       {},
       kNoSuchInterface},
      {"InterfaceMissingBeforeAttributesAreSplit",
       addressMessage(AF_INET, 24, kGone, Bytes{3, 0, 1, 0}) + done(),
       standardLinks(),
       {},
       kNoSuchInterface},
      {"InterfaceNamedOnlyAfterLinkDumpDone",
       v4Address("10.0.0.1", 24) + done(),
       linkMessage(kLo, {}) + done() + linkMessage(kEth0, {}),
       {},
       kNoSuchInterface},
      {"AttributeLengthBelowHeader",
       addressMessage(AF_INET, 24, kEth0, Bytes{3, 0, IFA_ADDRESS, 0, 10, 0, 0, 1}) + done(),
       standardLinks(),
       {},
       kAttributeSplitError},
      {"AttributeLengthBeyondRemaining",
       addressMessage(AF_INET, 24, kEth0, Bytes{12, 0, IFA_ADDRESS, 0, 10, 0, 0, 1}) + done(),
       standardLinks(),
       {},
       kAttributeSplitError},
      {"AttributeHeaderCutShort",
       addressMessage(AF_INET, 24, kEth0, attribute(IFA_ADDRESS, ip("10.0.0.1")) + Bytes{8, 0}) +
           done(),
       standardLinks(),
       {},
       kAttributeSplitError},
      {"BrokenAttributesAfterEligibleAddress",
       v4Address("192.168.1.20", 24) + addressMessage(AF_INET, 24, kEth0, Bytes{0, 0, 1, 0}) +
           done(),
       standardLinks(),
       {},
       kAttributeSplitError},
      {"AddressMessageShorterThanItsHeader",
       message(RTM_NEWADDR, Bytes{AF_INET, 24, 0, 0, 2, 0}) + done(),
       standardLinks(),
       {},
       kAttributeSplitError},
      {"InterfaceAttributesDoNotSplit",
       v4Address("10.0.0.1", 24) + done(),
       linkMessage(kEth0, Bytes{40, 0, IFLA_IFNAME, 0, 'e', 't', 'h', '0'}) + done(),
       {},
       kAttributeSplitError},
      {"InterfaceMessageShorterThanItsHeader",
       v4Address("10.0.0.1", 24) + done(),
       linkMessage(kEth0, {}) + message(RTM_NEWLINK, Bytes(12, 0)) + done(),
       {},
       kAttributeSplitError},
  };
}

// The suffix of each test name comes from the case's name, so a failure report points to the case
// and not to its position in the table.
INSTANTIATE_TEST_SUITE_P(Dumps, AddressesFromDumps, testing::ValuesIn(walkCases()),
                         [](const testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- The state of a listed address ----------------------------------------------------------

// An address message with the header's flags and scope given, its address first, then `more`.
Bytes statedAddress(std::uint8_t family, std::string_view address, std::uint8_t headerFlags,
                    std::uint8_t scope, const Bytes& more) {
  // The cast is needed because the conditional yields an int, and brace initialisation does not
  // allow narrowing a non-constant int to a byte. The prefix length is just a plausible one for
  // each family; the state checks do not look at it.
  Bytes payload{family, static_cast<std::uint8_t>(family == AF_INET ? 24 : 64), headerFlags, scope};
  // The index must be one that standardLinks() names, because ListedAddressState walks these
  // messages against that link dump.
  put(payload, kEth0);
  return message(RTM_NEWADDR, payload + attribute(IFA_ADDRESS, ip(address)) + more);
}

// The value is a full 32 bits, so it can carry flags such as IFA_F_MANAGETEMPADDR (0x100) that do
// not fit the header's single byte.
Bytes flagsAttribute(std::uint32_t flags) {
  Bytes value;
  put(value, flags);
  return attribute(IFA_FLAGS, value);
}

// Builds the whole 16-byte ifa_cacheinfo. The braces zero the two timestamps, so no indeterminate
// bytes end up in the message. Only the preferred lifetime appears in the expected entries; the
// valid lifetime is there to show that it is not the one picked up.
Bytes cacheInfo(std::uint32_t preferred, std::uint32_t valid = kForeverLifetime) {
  ifa_cacheinfo info{};
  info.ifa_prefered = preferred;
  info.ifa_valid = valid;
  Bytes value;
  put(value, info);
  return attribute(IFA_CACHEINFO, value);
}

struct StateCase {
  const char* name;
  // The address message alone; the test appends the end of the dump.
  Bytes addressMessage;
  std::uint8_t scope;
  std::uint32_t flags;
  // No value means the message had no usable IFA_CACHEINFO. That is different from 0, which is a
  // real lifetime that has run out and goes with a deprecated address.
  std::optional<std::uint32_t> preferredLifetime;
};

void PrintTo(const StateCase& test, std::ostream* out) {
  *out << test.name;
}

class ListedAddressState : public testing::TestWithParam<StateCase> {};

// Each message is walked as a dump of its own, so exactly one entry must come back before its
// scope, flags and lifetime are read from front().
TEST_P(ListedAddressState, IsTheKernels) {
  const StateCase& test = GetParam();
  const auto listed = walk(test.addressMessage + done(), standardLinks());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  const ListedAddress& entry = listed->front();
  EXPECT_EQ(entry.scope, test.scope);
  EXPECT_EQ(entry.flags, test.flags) << std::hex << entry.flags;
  EXPECT_EQ(entry.preferredLifetime, test.preferredLifetime);
}

// For the flags beyond the header, the attribute holds 0x80 | 0x100 | 0x200 | 0x800 = 0xb80, while
// the header can only say 0x80. The short IFA_CACHEINFO has 8 of 16 bytes: the preferred lifetime
// would fit in its first 4, yet no lifetime is expected, so the attribute counts only when it is
// whole. IFA_F_SECONDARY and IFA_F_TEMPORARY are the same bit, 0x01, read as one or the other by
// family.
INSTANTIATE_TEST_SUITE_P(
    Messages, ListedAddressState,
    testing::Values(
        // As the kernel sends them: the low 8 bits in the header, all of them in IFA_FLAGS.
        StateCase{"GlobalAddressForever",
                  statedAddress(AF_INET6, "2001:db8::7", IFA_F_PERMANENT, RT_SCOPE_UNIVERSE,
                                flagsAttribute(IFA_F_PERMANENT) + cacheInfo(kForeverLifetime)),
                  RT_SCOPE_UNIVERSE, IFA_F_PERMANENT, kForeverLifetime},
        StateCase{"Deprecated",
                  statedAddress(AF_INET6, "2001:db8::7", IFA_F_DEPRECATED, RT_SCOPE_UNIVERSE,
                                flagsAttribute(IFA_F_DEPRECATED) + cacheInfo(0, 3600)),
                  RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED, 0},
        StateCase{"TemporaryWithPreferredLifetime",
                  statedAddress(AF_INET6, "2001:db8::1:2:3:4", IFA_F_TEMPORARY, RT_SCOPE_UNIVERSE,
                                flagsAttribute(IFA_F_TEMPORARY) + cacheInfo(86400, 604800)),
                  RT_SCOPE_UNIVERSE, IFA_F_TEMPORARY, 86400},
        StateCase{"LinkScope",
                  statedAddress(AF_INET6, "fe80::1", IFA_F_PERMANENT, RT_SCOPE_LINK,
                                flagsAttribute(IFA_F_PERMANENT)),
                  RT_SCOPE_LINK, IFA_F_PERMANENT, std::nullopt},
        StateCase{
            "FlagsBeyondTheHeadersEightBits",
            statedAddress(AF_INET6, "2001:db8::7", IFA_F_PERMANENT, RT_SCOPE_UNIVERSE,
                          flagsAttribute(IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR |
                                         IFA_F_NOPREFIXROUTE | IFA_F_STABLE_PRIVACY)),
            RT_SCOPE_UNIVERSE,
            IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_STABLE_PRIVACY,
            std::nullopt},
        // IFA_FLAGS overrides the header, also where the two disagree.
        StateCase{"FlagsAttributeOverridesTheHeader",
                  statedAddress(AF_INET6, "2001:db8::7", IFA_F_TENTATIVE | IFA_F_DADFAILED,
                                RT_SCOPE_UNIVERSE, flagsAttribute(IFA_F_PERMANENT)),
                  RT_SCOPE_UNIVERSE, IFA_F_PERMANENT, std::nullopt},
        StateCase{"FlagsAttributeSaysTemporaryWhereTheHeaderSaysNothing",
                  statedAddress(AF_INET6, "2001:db8::7", 0, RT_SCOPE_UNIVERSE,
                                flagsAttribute(IFA_F_TEMPORARY)),
                  RT_SCOPE_UNIVERSE, IFA_F_TEMPORARY, std::nullopt},
        StateCase{"NoFlagsAttributeTheHeaderStands",
                  statedAddress(AF_INET6, "2001:db8::7", IFA_F_TENTATIVE, RT_SCOPE_UNIVERSE, {}),
                  RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE, std::nullopt},
        StateCase{"FirstOfTwoFlagsAttributes",
                  statedAddress(AF_INET6, "2001:db8::7", 0, RT_SCOPE_UNIVERSE,
                                flagsAttribute(IFA_F_NODAD) + flagsAttribute(IFA_F_TEMPORARY)),
                  RT_SCOPE_UNIVERSE, IFA_F_NODAD, std::nullopt},
        // Attributes too short for what is read of them count as absent.
        StateCase{"ShortFlagsAttributeIsPassedOver",
                  statedAddress(AF_INET6, "2001:db8::7", IFA_F_DADFAILED, RT_SCOPE_UNIVERSE,
                                attribute(IFA_FLAGS, {0x01, 0x00})),
                  RT_SCOPE_UNIVERSE, IFA_F_DADFAILED, std::nullopt},
        StateCase{"ShortCacheInfoIsPassedOver",
                  statedAddress(AF_INET6, "2001:db8::7", 0, RT_SCOPE_UNIVERSE,
                                attribute(IFA_CACHEINFO, Bytes(8, 0))),
                  RT_SCOPE_UNIVERSE, 0, std::nullopt},
        // An IPv4 address's state is read the same way.
        StateCase{"Ipv4Secondary",
                  statedAddress(AF_INET, "10.0.0.6", IFA_F_SECONDARY, RT_SCOPE_UNIVERSE,
                                attribute(IFA_LOCAL, ip("10.0.0.6")) +
                                    flagsAttribute(IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE) +
                                    cacheInfo(kForeverLifetime)),
                  RT_SCOPE_UNIVERSE, IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE, kForeverLifetime},
        StateCase{"Ipv4HostScope",
                  statedAddress(AF_INET, "127.0.0.1", IFA_F_PERMANENT, RT_SCOPE_HOST, {}),
                  RT_SCOPE_HOST, IFA_F_PERMANENT, std::nullopt}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// ---- Taking the dumps again -----------------------------------------------------------------

// The first message of `messages` marked as the kernel marks the replies of a dump that the
// table changed under.
Bytes interrupted(Bytes messages) {
  // The flags are copied out and back with memcpy because the buffer is plain bytes, with no
  // nlmsghdr object in it to write through. They sit at offset 6, after the 4-byte length and
  // 2-byte type. The input must hold at least one whole header.
  std::uint16_t flags;
  std::memcpy(&flags, messages.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof flags);
  // The mark is added to the flags already there, so NLM_F_MULTI stays: 0x02 becomes 0x12. Only
  // the first message is changed, which means one marked message anywhere in a dump has to be
  // enough.
  flags = static_cast<std::uint16_t>(flags | NLM_F_DUMP_INTR);
  std::memcpy(messages.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
  return messages;
}

// What one dump of a scripted listing hands back: bytes, or the errno of a failed socket call.
using Dump = std::expected<Bytes, int>;

// One take of both dumps: the address dump, then the link dump.
struct Take {
  // An errno here is positive, as a failed socket call leaves it, whereas the codes inside the
  // dump bytes are negated.
  Dump addresses;
  Dump links;
};

const Bytes kRightAddresses = v4Address("10.1.0.1", 24) + v4Address("10.2.0.1", 24) + done();
const Bytes kSkippedFirst = v4Address("10.2.0.1", 24) + done();  // the first one skipped
// Well framed and with two entries, like the right dump, but the second entry's index is in no
// link dump. Only the comparison of the two dumps reveals that they do not belong together.
const Bytes kVanished = v4Address("10.1.0.1", 24) + v4Address("10.3.0.1", 24, kGone) + done();
const Take kConsistent{kRightAddresses, standardLinks()};
const Take kAddressesInterrupted{interrupted(kSkippedFirst), standardLinks()};
// The bytes of both dumps are otherwise complete and correct, so only the mark on the link dump
// can cause another take.
const Take kLinksInterrupted{kRightAddresses, interrupted(standardLinks())};
// Only the closing NLMSG_DONE carries the mark, as when the change came after the last entry.
const Take kDoneInterrupted{v4Address("10.1.0.1", 24) + interrupted(done()), standardLinks()};
const Take kIndexVanished{kVanished, standardLinks()};

struct TakeCase {
  const char* name;
  // Handed out in order, one element for each attempt at listing. Asking for more than are given
  // here fails the test.
  std::vector<Take> takes;
  // Counts single dumps, two for a complete take. An odd number means the listing stopped after an
  // address dump and did not ask for the links: a bad take followed by a refused address dump
  // gives 3.
  std::size_t dumpsTaken;
  std::string_view error;  // empty: the list of kConsistent
};

void PrintTo(const TakeCase& test, std::ostream* out) {
  *out << test.name;
}

class ListingTakes : public testing::TestWithParam<TakeCase> {};

// Feeds the listing from a script in place of a socket and counts its requests. The count and the
// order of requests are checked as well as the result, since a needless extra take would still
// give the right list.
TEST_P(ListingTakes, UseOneConsistentViewOrFail) {
  const TakeCase& test = GetParam();
  std::size_t taken = 0;
  const auto listed = listInterfaceAddresses([&](std::uint16_t type) -> std::expected<Bytes, int> {
    // Dumps 0 and 1 belong to take 0, dumps 2 and 3 to take 1. This holds because a take that
    // stops after its address dump ends the listing, so no later take starts on an odd count.
    const std::size_t take = taken / 2;
    EXPECT_EQ(type, taken % 2 == 0 ? RTM_GETADDR : RTM_GETLINK) << "dump " << taken;
    ++taken;
    // Keeps the lookup below within the script. The EIO it hands back is a failure that is not
    // tried again, so the listing ends here and does not keep asking.
    if (take >= test.takes.size()) {
      ADD_FAILURE() << "a take beyond the script";
      return std::unexpected(EIO);
    }
    return type == RTM_GETADDR ? test.takes[take].addresses : test.takes[take].links;
  });
  // Checked before the branch on the outcome, so it covers the failing cases too.
  EXPECT_EQ(taken, test.dumpsTaken);
  if (!test.error.empty()) {
    ASSERT_FALSE(listed.has_value())
        << listed->size() << " addresses listed"
        << (listed->empty() ? std::string() : ", the first " + describe(listed->front()));
    EXPECT_EQ(listed.error().text(), test.error);
    return;
  }
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front(), listedV4("10.1.0.1", kMask24, 24)) << describe(listed->front());
}

// Two conditions lead to another take: a dump marked as interrupted, and an address whose index
// the link dump lacks. Three takes are the limit, hence 6 dumps in the cases that never become
// consistent. The error then comes from the last take: vanished twice and then interrupted gives
// the interrupted text, and the other way round gives the missing interface.
std::vector<TakeCase> takeCases() {
  constexpr std::string_view kInterrupted = "route ip+net: netlinkrib: interrupted system call";
  // The link dump is filled in but must not be reached: the address dump fails first, which is why
  // the case expects a single dump.
  const Take refused{std::unexpected(EACCES), standardLinks()};
  // The dump counts show when each fault is noticed. A code that ends the address dump is acted on
  // before the links are asked for (1 dump), while attributes that do not split are found only
  // after both dumps are in (2). An error code outranks the interruption mark. -4095 is still
  // taken as an errno and printed by number; the lowest 32-bit value, which has no positive
  // counterpart, becomes "invalid argument".
  return {
      {"ConsistentAtOnce", {kConsistent}, 2, ""},
      {"InterruptedAddressesThenConsistent", {kAddressesInterrupted, kConsistent}, 4, ""},
      {"InterruptedLinksThenConsistent", {kLinksInterrupted, kConsistent}, 4, ""},
      {"InterruptedAtTheDoneThenConsistent", {kDoneInterrupted, kConsistent}, 4, ""},
      {"VanishedIndexThenConsistent", {kIndexVanished, kConsistent}, 4, ""},
      {"TwoInconsistentThenConsistent",
       {kIndexVanished, kAddressesInterrupted, kConsistent},
       6,
       ""},
      {"ThreeVanishedIndexes",
       {kIndexVanished, kIndexVanished, kIndexVanished},
       6,
       kNoSuchInterface},
      {"ThreeInterrupted",
       {kAddressesInterrupted, kLinksInterrupted, kAddressesInterrupted},
       6,
       kInterrupted},
      {"InterruptedTwiceThenVanished",
       {kAddressesInterrupted, kLinksInterrupted, kIndexVanished},
       6,
       kNoSuchInterface},
      {"VanishedTwiceThenInterrupted",
       {kIndexVanished, kIndexVanished, kAddressesInterrupted},
       6,
       kInterrupted},
      // Every other failure ends the listing at once.
      {"SocketFailureIsNotTakenAgain", {refused}, 1, "route ip+net: netlinkrib: permission denied"},
      {"SocketFailureOfATakeAgain",
       {kIndexVanished, refused},
       3,
       "route ip+net: netlinkrib: permission denied"},
      {"UnsplittableLinksAreNotTakenAgain",
       {{kRightAddresses, header(8, RTM_NEWLINK)}},
       2,
       kMessageSplitError},
      // The code the kernel ended a dump with is the listing's error, and is not taken again,
      // also when the dump was interrupted or a take before it was inconsistent.
      {"AddressDumpEndedWithAnError",
       {{v4Address("10.1.0.1", 24) + done(-EMSGSIZE), standardLinks()}},
       1,
       "route ip+net: netlinkrib: message too long"},
      {"LinkDumpEndedWithAnError",
       {{kRightAddresses, standardLinks(-ENOBUFS)}},
       2,
       "route ip+net: netlinkrib: no buffer space available"},
      {"InterruptedDumpEndedWithAnError",
       {{kRightAddresses, interrupted(standardLinks(-EBUSY))}},
       2,
       "route ip+net: netlinkrib: device or resource busy"},
      {"TakeAgainEndedWithAnError",
       {kIndexVanished, {v4Address("10.1.0.1", 24) + done(-EIO), standardLinks()}},
       3,
       "route ip+net: netlinkrib: input/output error"},
      {"RequestRefused",
       {{refusal(-EPERM), standardLinks()}},
       1,
       "route ip+net: netlinkrib: operation not permitted"},
      {"LinkRequestRefused",
       {{kRightAddresses, refusal(-EOPNOTSUPP)}},
       2,
       "route ip+net: netlinkrib: operation not supported"},
      // An acknowledgement is no end of a dump: the reply is not the kernel's answer to it.
      {"AcknowledgementInPlaceOfTheEnd",
       {{kRightAddresses, linkMessage(kLo, {}) + refusal(0)}},
       2,
       "route ip+net: netlinkrib: invalid argument"},
      {"CodeOutsideTheErrnoRange",
       {{v4Address("10.1.0.1", 24) + done(std::numeric_limits<std::int32_t>::min()),
         standardLinks()}},
       1,
       "route ip+net: netlinkrib: invalid argument"},
      {"KernelCodeWithoutItsOwnText",
       {{v4Address("10.1.0.1", 24) + done(-4095), standardLinks()}},
       1,
       "route ip+net: netlinkrib: errno 4095"},
      // Only the first end counts: an error after it, or an end without its code, is none.
      {"CodeAfterTheEndIsNotRead",
       {{kRightAddresses + done(-EIO) + refusal(-EPERM), standardLinks()}},
       2,
       ""},
      {"EndWithoutItsCode",
       {{v4Address("10.1.0.1", 24) + v4Address("10.2.0.1", 24) + message(NLMSG_DONE, {}),
         standardLinks()}},
       2,
       ""},
      {"UnsplittableAttributesAreNotTakenAgain",
       {{addressMessage(AF_INET, 24, kEth0, Bytes{3, 0, IFA_ADDRESS, 0, 10, 0, 0, 1}) + done(),
         standardLinks()}},
       2,
       kAttributeSplitError},
  };
}

INSTANTIATE_TEST_SUITE_P(Scripts, ListingTakes, testing::ValuesIn(takeCases()),
                         [](const testing::TestParamInfo<TakeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- One interface's addresses --------------------------------------------------------------

namespace named {

// These continue the numbering of kLo and kEth0, and stay clear of kGone, which must remain
// unknown to links() as well.
constexpr std::uint32_t kEth1 = 3;
constexpr std::uint32_t kEth10 = 4;

// lo, eth0, eth1 and eth10: "eth1" is a prefix of "eth10".
Bytes links() {
  // The name of eth1 comes after another attribute, so it has to be found by its type and not by
  // its place. The MTU bytes are 0x05dc in little-endian order, 1500.
  return linkMessage(kLo, attribute(IFLA_IFNAME, text("lo"))) +
         linkMessage(kEth0, attribute(IFLA_IFNAME, text("eth0"))) +
         linkMessage(kEth1, attribute(IFLA_MTU, Bytes{0xdc, 0x05, 0, 0}) +
                                attribute(IFLA_IFNAME, text("eth1"))) +
         linkMessage(kEth10, attribute(IFLA_IFNAME, text("eth10"))) + done();
}

// The three addresses of eth1 are spread among those of other interfaces, with the IPv6 one
// between two IPv4 ones. Regrouping them by family, or stopping at the first run of matches, would
// give a different list.
Bytes addresses() {
  return v4Address("127.0.0.1", 8, kLo) + v4Address("10.0.0.1", 24, kEth0) +
         v4Address("10.1.0.1", 24, kEth1) + v4Address("10.10.0.1", 24, kEth10) +
         v6Address("fd00::1", 64, kEth1) + v4Address("10.1.0.2", 24, kEth1) + done();
}

struct NamedCase {
  const char* name;
  std::string interface;
  Bytes addressDump;
  Bytes linkDump;
  // Three outcomes are kept apart: no value for an unknown interface, an empty vector for an
  // interface that has no addresses, and a filled vector otherwise. Not looked at when an error is
  // expected.
  std::optional<std::vector<ListedAddress>> expected;  // std::nullopt: no such interface
  std::string_view error;                              // empty when the walk succeeds
};

void PrintTo(const NamedCase& test, std::ostream* out) {
  *out << test.name;
}

class AddressesOfFromDumps : public testing::TestWithParam<NamedCase> {};

// The result is nested: an expected holding an optional holding the list. The test opens one layer
// at a time, and each layer is asserted before the next is dereferenced.
TEST_P(AddressesOfFromDumps, KeepsThatInterfacesAddressesInDumpOrder) {
  const NamedCase& test = GetParam();
  const auto addressMessages = splitNetlinkMessages(test.addressDump);
  const auto linkMessages = splitNetlinkMessages(test.linkDump);
  // Both dumps in these cases are well framed, so a failure here means a broken case and not a
  // broken filter. It must be fatal, because both results are dereferenced next.
  ASSERT_TRUE(addressMessages && linkMessages);
  const auto listed = addressesOfFromDumps(*addressMessages, *linkMessages, test.interface);
  if (!test.error.empty()) {
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().text(), test.error);
    return;
  }
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->has_value(), test.expected.has_value());
  // Both sides are known to agree by now, so no value here means the missing interface was rightly
  // reported and there is no list to compare.
  if (!test.expected) return;
  ASSERT_EQ((*listed)->size(), test.expected->size());
  for (std::size_t i = 0; i < test.expected->size(); ++i) {
    EXPECT_EQ((**listed)[i], (*test.expected)[i])
        << "entry " << i << ": " << describe((**listed)[i]);
  }
}

// Names must match whole: "eth1" must not bring in eth10's address, and "eth" matches nothing. An
// unknown name is a successful answer without a list, whereas an address with an unknown index is
// an error even if it belongs to another interface, because the dumps then do not describe the
// same moment.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, AddressesOfFromDumps,
    testing::Values(
        NamedCase{"OneOfFour", "eth1", addresses(), links(),
                  std::vector<ListedAddress>{listedV4("10.1.0.1", kMask24, 24),
                                             listedV6("fd00::1", kMask64, 64),
                                             listedV4("10.1.0.2", kMask24, 24)},
                  ""},
        NamedCase{"LongerNameSharingThePrefix", "eth10", addresses(), links(),
                  std::vector<ListedAddress>{listedV4("10.10.0.1", kMask24, 24)}, ""},
        NamedCase{"PrefixOfANameIsNoName", "eth", addresses(), links(), std::nullopt, ""},
        NamedCase{"Missing", "wlan0", addresses(), links(), std::nullopt, ""},
        NamedCase{"PresentWithoutAddresses", "eth10", v4Address("10.0.0.1", 24, kEth0) + done(),
                  links(), std::vector<ListedAddress>{}, ""},
        // The kernel ends the name with a NUL; a name without one counts all the same.
        NamedCase{"NameWithoutItsNul", "eth1", v4Address("10.1.0.1", 24, kEth1) + done(),
                  linkMessage(kEth1, attribute(IFLA_IFNAME, Bytes{'e', 't', 'h', '1'})) + done(),
                  std::vector<ListedAddress>{listedV4("10.1.0.1", kMask24, 24)}, ""},
        // Another interface's address of an index the link dump does not name still shows a
        // torn view.
        NamedCase{"OtherInterfaceVanished", "eth1",
                  v4Address("10.7.0.1", 24, kGone) + v4Address("10.1.0.1", 24, kEth1) + done(),
                  links(), std::nullopt, kNoSuchInterface}),
    [](const testing::TestParamInfo<NamedCase>& info) { return std::string(info.param.name); });

// The takes of the listing hold for one interface's too: a link dump taken after the interface
// went and came back under another index is taken again.
TEST(ListAddressesOf, TakesAgainWhenTheDumpsDisagree) {
  // The first address dump uses an index that links() does not name, which makes the first take
  // inconsistent. The second has a different address, so the result shows which take it came from.
  const Bytes vanished = v4Address("10.1.0.1", 24, kGone) + done();
  const Bytes consistent = v4Address("10.1.0.9", 24, kEth1) + done();
  int taken = 0;
  const auto listed = listAddressesOf(
      [&](std::uint16_t type) -> std::expected<Bytes, int> {
        // The counter goes up on each call, for link dumps too, so calls 0 and 1 form the first
        // take. The link dump is the same both times; only the address dump changes.
        const bool first = taken++ < 2;
        if (type == RTM_GETLINK) return links();
        return first ? vanished : consistent;
      },
      "eth1");
  EXPECT_EQ(taken, 4);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // The interface must be reported as present, a separate matter from the listing having
  // succeeded, before the list inside can be read.
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0], listedV4("10.1.0.9", kMask24, 24));
}

}  // namespace named

// ---- Notifications --------------------------------------------------------------------------

struct NotificationCase {
  const char* name;
  // May hold several messages back to back, and has no NLMSG_DONE, since a notification is not a
  // dump.
  Bytes datagram;
  // True when the addresses have to be listed again. This also covers datagrams that cannot be
  // read, where a needless listing costs less than a missed change.
  bool change;
};

void PrintTo(const NotificationCase& test, std::ostream* out) {
  *out << test.name;
}

class AnnouncesChange : public testing::TestWithParam<NotificationCase> {};

// Only the yes or no is checked here; what each message says is the concern of the ReadNotices
// cases.
TEST_P(AnnouncesChange, TellsWhetherToListAgain) {
  EXPECT_EQ(announcesChange(GetParam().datagram), GetParam().change);
}

// Notifications carry sequence number 0 and port id 0, and no NLM_F_MULTI.
Bytes notification(std::uint16_t type, const Bytes& payload) {
  return message(type, payload, 0, 0, 0);
}

// Address messages count even without attributes, as the deleted address shows. Link messages
// count unless they carry IFLA_WIRELESS, and one whose header (8 of 16 bytes) or attributes
// (length 200 in 4 bytes) cannot be read counts too. One relevant message is enough, wherever it
// stands: a wireless event or a neighbour in front of an address message does not hide it.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, AnnouncesChange,
    testing::Values(
        NotificationCase{
            "NewAddress",
            notification(RTM_NEWADDR,
                         addressPayload(AF_INET, 24, kEth0, attribute(IFA_LOCAL, ip("10.0.0.2")))),
            true},
        NotificationCase{"DeletedAddress",
                         notification(RTM_DELADDR, addressPayload(AF_INET, 24, kEth0, {})), true},
        NotificationCase{"NewLink", notification(RTM_NEWLINK, Bytes(16, 0)), true},
        NotificationCase{
            "NewLinkWithItsName",
            notification(RTM_NEWLINK, Bytes(16, 0) + attribute(IFLA_IFNAME, text("wlan0"))), true},
        // A wireless event (scan results, a station that came or went) changes no address.
        NotificationCase{
            "WirelessEvent",
            notification(RTM_NEWLINK, Bytes(16, 0) + attribute(IFLA_IFNAME, text("wlan0")) +
                                          attribute(IFLA_WIRELESS, Bytes(8, 0))),
            false},
        NotificationCase{
            "WirelessEventThenAddress",
            notification(RTM_NEWLINK, Bytes(16, 0) + attribute(IFLA_WIRELESS, Bytes(8, 0))) +
                notification(RTM_DELADDR, addressPayload(AF_INET, 24, kEth0, {})),
            true},
        NotificationCase{"LinkHeaderCutShort", notification(RTM_NEWLINK, Bytes(8, 0)), true},
        NotificationCase{"LinkAttributesUnsplittable",
                         notification(RTM_NEWLINK, Bytes(16, 0) + Bytes{200, 0, 3, 0}), true},
        NotificationCase{"DeletedLink", notification(RTM_DELLINK, Bytes(16, 0)), true},
        NotificationCase{"RouteOnly", notification(RTM_NEWROUTE, Bytes(12, 0)), false},
        NotificationCase{"NeighbourThenAddress",
                         notification(RTM_NEWNEIGH, Bytes(12, 0)) +
                             notification(RTM_NEWADDR, addressPayload(AF_INET, 8, kLo, {})),
                         true},
        NotificationCase{"Empty", Bytes{}, false},
        // What it held cannot be told: listed again.
        NotificationCase{"Unsplittable", header(64, RTM_NEWROUTE) + Bytes(8, 0), true},
        NotificationCase{"CutShort", Bytes(10, 0), true}),
    [](const testing::TestParamInfo<NotificationCase>& info) {
      return std::string(info.param.name);
    });

// ---- What each notification says ---------------------------------------------------------

// An interface message with its flags.
Bytes linkPayload(std::uint32_t index, std::uint32_t flags, const Bytes& attributes) {
  // The same 16-byte layout as in linkMessage(), but with the flags given and without the message
  // header, which notification() adds.
  Bytes out{AF_UNSPEC, 0};
  put(out, static_cast<std::uint16_t>(1));  // ARPHRD_ETHER
  put(out, index);
  put(out, flags);
  put(out, static_cast<std::uint32_t>(0));  // change mask
  return out + attributes;
}

RouteNotice addressNotice(RouteNotice::Kind kind, std::string_view literal, int prefixLength,
                          int index) {
  // Only the fields an address message fills are set. Name, link flags, address flags and
  // preferred lifetime keep their defaults, and a case that expects other values sets them on the
  // returned notice.
  RouteNotice notice;
  notice.kind = kind;
  notice.interfaceIndex = index;
  notice.address = parseIpLiteral(literal).value();
  // Decided by the literal's spelling, the same rule ip() uses, so a mapped address written with
  // colons counts as IPv6 in both the datagram and the expected notice.
  notice.ipv4 = literal.find(':') == std::string_view::npos;
  notice.prefixLength = prefixLength;
  return notice;
}

RouteNotice linkNotice(RouteNotice::Kind kind, int index, unsigned flags, std::string name) {
  // The address fields keep their defaults, as a link message says nothing about addresses. An
  // empty name stands for a message without IFLA_IFNAME.
  RouteNotice notice;
  notice.kind = kind;
  notice.interfaceIndex = index;
  notice.flags = flags;
  notice.name = std::move(name);
  return notice;
}

constexpr unsigned kUpRunning = 0x1 | 0x40;  // IFF_UP | IFF_RUNNING
using NoticeKind = RouteNotice::Kind;

struct NoticesCase {
  const char* name;
  Bytes datagram;
  // The notices in message order. When the datagram is not readable to its end, these are the ones
  // read before the fault.
  std::vector<RouteNotice> notices;
  // False when some part of the datagram could not be read. Messages that are merely of no
  // interest leave it true, also when they yield no notices.
  bool readable = true;
};

void PrintTo(const NoticesCase& test, std::ostream* out) {
  *out << test.name;
}

class ReadNotices : public testing::TestWithParam<NoticesCase> {};

TEST_P(ReadNotices, TellsWhatEachMessageSays) {
  std::vector<RouteNotice> notices;
  // This call also fills the vector, so it has to come before the comparison below. The notices
  // are compared even when the result is false, which checks that those read before a fault are
  // kept.
  EXPECT_EQ(readNotices(GetParam().datagram, notices), GetParam().readable);
  EXPECT_EQ(notices, GetParam().notices);
}

// An IPv6 address value of 4 bytes gives no notice, unlike in a dump, where a short value is
// filled up with zeros. Messages passed over here can still count for announcesChange(): a new
// address without attributes gives no notice, yet it calls for a new listing. A link without a
// name does give a notice, with the name left empty.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ReadNotices,
    testing::Values(
        NoticesCase{"Ipv4Added",
                    notification(RTM_NEWADDR, addressPayload(AF_INET, 24, kEth0,
                                                             attribute(IFA_LOCAL, ip("10.0.0.2")))),
                    {addressNotice(NoticeKind::kAddressAdded, "10.0.0.2", 24, kEth0)}},
        // The listing's rule: IFA_LOCAL, not the peer in IFA_ADDRESS.
        NoticesCase{
            "PointToPointRemoved",
            notification(RTM_DELADDR, addressPayload(AF_INET, 32, kEth0,
                                                     attribute(IFA_ADDRESS, ip("10.9.9.9")) +
                                                         attribute(IFA_LOCAL, ip("10.0.0.2")))),
            {addressNotice(NoticeKind::kAddressRemoved, "10.0.0.2", 32, kEth0)}},
        NoticesCase{
            "Ipv6Removed",
            notification(RTM_DELADDR, addressPayload(AF_INET6, 64, kEth0,
                                                     attribute(IFA_ADDRESS, ip("fd00::5")))),
            {addressNotice(NoticeKind::kAddressRemoved, "fd00::5", 64, kEth0)}},
        // The address's state as the listing reads it: IFA_FLAGS over the header's flags, the
        // preferred lifetime of IFA_CACHEINFO.
        NoticesCase{
            "Ipv6StateToo",
            statedAddress(AF_INET6, "2001:db8::7", IFA_F_TENTATIVE, RT_SCOPE_UNIVERSE,
                          flagsAttribute(IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR) + cacheInfo(0)),
            {[] {
              // The lambda is called on the spot so that the address state can be set on top of
              // what addressNotice() fills in, inside the table itself.
              RouteNotice notice =
                  addressNotice(NoticeKind::kAddressAdded, "2001:db8::7", 64, kEth0);
              // The header says tentative, but the attribute's 0x80 | 0x100 = 0x180 replaces it,
              // so the tentative bit must not appear.
              notice.addressFlags = IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR;
              // Zero here is a lifetime that was sent and has run out. It must not be confused
              // with an absent one.
              notice.preferredLifetime = 0;
              return notice;
            }()}},
        NoticesCase{
            "ShortIpv6AddressPassedOver",
            notification(RTM_NEWADDR, addressPayload(AF_INET6, 64, kEth0,
                                                     attribute(IFA_ADDRESS, ip("10.0.0.1")))),
            {}},
        NoticesCase{
            "OtherFamilyPassedOver",
            notification(RTM_NEWADDR, addressPayload(AF_PACKET, 0, kEth0,
                                                     attribute(IFA_ADDRESS, ip("10.0.0.1")))),
            {}},
        NoticesCase{"AddressWithoutAttributes",
                    notification(RTM_NEWADDR, addressPayload(AF_INET, 24, kEth0, {})),
                    {}},
        NoticesCase{"LinkUpWithItsName",
                    notification(RTM_NEWLINK, linkPayload(kEth0, kUpRunning,
                                                          attribute(IFLA_IFNAME, text("eth0")))),
                    {linkNotice(NoticeKind::kLinkChanged, kEth0, kUpRunning, "eth0")}},
        NoticesCase{
            "LinkRemoved",
            notification(RTM_DELLINK, linkPayload(kEth0, 0, attribute(IFLA_IFNAME, text("eth0")))),
            {linkNotice(NoticeKind::kLinkRemoved, kEth0, 0, "eth0")}},
        NoticesCase{
            "WirelessEventPassedOver",
            notification(RTM_NEWLINK, linkPayload(kEth0, kUpRunning,
                                                  attribute(IFLA_IFNAME, text("wlan0")) +
                                                      attribute(IFLA_WIRELESS, Bytes(8, 0)))),
            {}},
        NoticesCase{
            "SeveralInOrder",
            notification(RTM_NEWNEIGH, Bytes(12, 0)) +
                notification(RTM_DELADDR, addressPayload(AF_INET, 8, kLo,
                                                         attribute(IFA_LOCAL, ip("127.0.0.2")))) +
                notification(RTM_NEWLINK, linkPayload(kLo, kUpRunning, {})),
            {addressNotice(NoticeKind::kAddressRemoved, "127.0.0.2", 8, kLo),
             linkNotice(NoticeKind::kLinkChanged, kLo, kUpRunning, "")}},
        // A dump's end and what follows it in the same bytes are no notices.
        NoticesCase{"DumpEnd", done(), {}},
        // What they held cannot be told; what came before the fault is kept.
        NoticesCase{
            "LinkHeaderCutShort",
            notification(RTM_DELADDR,
                         addressPayload(AF_INET, 24, kEth0, attribute(IFA_LOCAL, ip("10.0.0.2")))) +
                notification(RTM_NEWLINK, Bytes(8, 0)),
            {addressNotice(NoticeKind::kAddressRemoved, "10.0.0.2", 24, kEth0)},
            false},
        NoticesCase{
            "AddressAttributesUnsplittable",
            notification(RTM_NEWADDR, addressPayload(AF_INET, 24, kEth0, Bytes{200, 0, 1, 0})),
            {},
            false},
        NoticesCase{"Unsplittable", header(64, RTM_NEWADDR) + Bytes(8, 0), {}, false}),
    [](const testing::TestParamInfo<NoticesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
