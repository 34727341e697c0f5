// What the address watcher makes of each notice, against what it knows of the host: driven
// with notices as the kernel's messages read (platform/netlink.h), no socket.

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address_notifications.h"
#include "platform/ip_address.h"
#include "platform/netlink.h"

namespace ostrel {
namespace {

// Runs NetworkModel through tables of hand-built RouteNotice values and compares what it tells
// with what each row expects. Small builders make the notices, and one parameterized test body
// serves both tables. For each row a new model is filled with a fixed host, taken through the
// row's earlier notices with their outcome dropped, and then given the notices under test, one at
// a time or as one dump. What counts is the list of changes and two flags, one per IP family, that
// ask for another look. Many rows rest on the contents of host(), so an edit there can shift what
// they prove.
constexpr unsigned kUp = 0x1;                // IFF_UP
// Comes to 0x41. The rows expect kLinkUp only once both bits are set: 0x41 on eth1 gives it, 0x1
// alone gives nothing.
constexpr unsigned kUpRunning = 0x1 | 0x40;  // IFF_UP | IFF_RUNNING
// host() makes only indexes 2 and 3 known to the model. Rows that need a new interface use others,
// such as 7 or 9.
constexpr int kEth0 = 2;
constexpr int kEth1 = 3;

using NoticeKind = RouteNotice::Kind;
using ChangeKind = NetworkChange::Kind;

Ip16 address(std::string_view literal) {
  // Nothing checks the result before value() is called, so pass only literals that parse.
  return parseIpLiteral(literal).value();
}

// The family is read off the text: a colon anywhere makes the notice IPv6. The default prefix of
// 24 does not follow the family, so IPv6 callers pass their own, as with 64 for fd00::1.
RouteNotice added(std::string_view literal, int index, int prefixLength = 24) {
  return {NoticeKind::kAddressAdded,
          index,
          address(literal),
          literal.find(':') == std::string_view::npos,
          prefixLength,
          0,
          ""};
}
// An IPv6 address of eth1, told in the state `flags` (IFA_F_*), preferred for `preferred` s.
RouteNotice stated(std::uint32_t flags, std::uint32_t preferred = 3600) {
  // Address, interface and prefix are fixed, so two of these notices name the same entry and
  // differ only in flags and lifetime. That lets a row put one in `before` and another in
  // `notices` to test a pure change of state.
  RouteNotice notice = added("2001:db8::5", kEth1, 64);
  notice.addressFlags = flags;
  // Only the step to zero matters to the rows: 3600 to 0 expects an IPv6 look, while 3600 to 1800
  // to 1799 expects nothing.
  notice.preferredLifetime = preferred;
  return notice;
}
RouteNotice removed(std::string_view literal, int index, int prefixLength = 24) {
  RouteNotice notice = added(literal, index, prefixLength);
  notice.kind = NoticeKind::kAddressRemoved;
  return notice;
}
RouteNotice link(int index, unsigned flags, std::string name) {
  return {NoticeKind::kLinkChanged, index, Ip16{}, false, 0, flags, std::move(name)};
}
RouteNotice linkGone(int index) {
  // Carries the index but no name. For the row that watches "eth0", the model has to connect index
  // 2 with that name from the earlier link notice.
  return {NoticeKind::kLinkRemoved, index, Ip16{}, false, 0, 0, ""};
}

// The host every case starts from: eth0 (up and running, 10.0.0.5/24) and eth1 (down).
std::vector<RouteNotice> host() {
  // Also serves as the dump in DumpsThatShowNoChange, where it must equal the starting state for
  // the empty change list to hold.
  return {link(kEth0, kUpRunning, "eth0"), link(kEth1, 0, "eth1"), added("10.0.0.5", kEth0)};
}

// Rows fill this by position, so a new field belongs at the end, with a default. A row that stops
// after `notices` expects silence: no changes and neither look.
struct ModelCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  // Empty means no interface is singled out; a name narrows what the model reports on.
  std::optional<std::string> interface;
  std::vector<RouteNotice> before;   // applied first, what they tell left aside
  std::vector<RouteNotice> notices;  // applied, or with `dump` the contents of fresh dumps
  bool dump = false;
  std::vector<NetworkChange> changes{};
  // The first flag after the change list. A row ending in a single `true` expects an IPv4 look
  // only; an IPv6 look alone needs `false, true`.
  bool ipv4Look = false;
  bool ipv6Look = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModelCase. Without it, failures would show the struct as raw bytes.
void PrintTo(const ModelCase& test, std::ostream* out) {
  *out << test.name;
}

// Holds no state of its own; the two tables below share its single test body.
class NetworkModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(NetworkModelTest, TellsWhatChangedAndWhetherToLook) {
  const ModelCase& test = GetParam();
  NetworkModel model(test.interface);
  Notified ignored;
  // The host goes in first, so `before` and `notices` are judged against known interfaces and an
  // address already listed.
  model.replace(host(), ignored);
  for (const RouteNotice& notice : test.before) model.apply(notice, ignored);

  // A separate object from `ignored`, so nothing told during the set-up can reach the comparisons.
  Notified told;
  if (test.dump) {
    model.replace(test.notices, told);
  } else {
    // Results of successive notices gather in the same object. RemovedThenAddedAgain therefore
    // expects two changes from two notices, and the two looks stay set once any notice asks for
    // them.
    for (const RouteNotice& notice : test.notices) model.apply(notice, told);
  }
  // Order counts here: in DumpsAfterALoss the address removal comes before the addition, and the
  // link change comes last although the dump lists links first.
  EXPECT_EQ(told.changes, test.changes);
  EXPECT_EQ(told.ipv4Look, test.ipv4Look);
  EXPECT_EQ(told.ipv6Look, test.ipv6Look);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, NetworkModelTest,
    testing::Values(ModelCase{"KnownAddressToldAgain", {}, {}, {added("10.0.0.5", kEth0)}},
                    // The same address with another prefix is another entry of the listing.
                    ModelCase{"KnownAddressWithAnotherPrefix",
                              {},
                              {},
                              {added("10.0.0.5", kEth0, 16)},
                              false,
                              {{ChangeKind::kAddressAdded, address("10.0.0.5"), kEth0}},
                              true},
                    // A removal never heard of is told all the same: the session decides.
                    ModelCase{"UnknownAddressRemoved",
                              {},
                              {},
                              {removed("10.0.7.7", kEth1)},
                              false,
                              {{ChangeKind::kAddressRemoved, address("10.0.7.7"), kEth1}},
                              true},
                    ModelCase{"RemovedThenAddedAgain",
                              {},
                              {},
                              {removed("10.0.0.5", kEth0), added("10.0.0.5", kEth0)},
                              false,
                              {{ChangeKind::kAddressRemoved, address("10.0.0.5"), kEth0},
                               {ChangeKind::kAddressAdded, address("10.0.0.5"), kEth0}},
                              true},
                    // An IPv4 address in the mapped IPv6 form counts as IPv4.
                    ModelCase{"MappedAddressIsIpv4",
                              {},
                              {},
                              {[] {
                                RouteNotice notice = added("::ffff:10.0.0.9", kEth1);
                                // The colon has already made added() choose false. Stating it here
                                // fixes the point of the row: the IPv4 look must come from the
                                // address itself, not from the family the notice claims.
                                notice.ipv4 = false;
                                return notice;
                              }()},
                              false,
                              {},
                              true},
                    // An interface never heard of may carry the name.
                    ModelCase{"UnknownInterfaceWithOneNamed",
                              "usb0",
                              {},
                              {added("10.0.7.7", 9)},
                              false,
                              {{ChangeKind::kAddressAdded, address("10.0.7.7"), 9}},
                              true},
                    ModelCase{
                        "NamedInterfaceGone", "eth0", {}, {linkGone(kEth0)}, false, {}, true, true},
                    ModelCase{"OtherInterfaceGone", "eth0", {}, {linkGone(kEth1)}},
                    // Its addresses went with it: the same address on a new interface is new.
                    ModelCase{"AddressBackOnANewInterface",
                              {},
                              {linkGone(kEth0), link(7, kUpRunning, "eth0")},
                              {added("10.0.0.5", 7)},
                              false,
                              {{ChangeKind::kAddressAdded, address("10.0.0.5"), 7}},
                              true},
                    ModelCase{"UpButNotRunning", {}, {}, {link(kEth1, kUp, "eth1")}},
                    ModelCase{"UpAndRunning",
                              {},
                              {link(kEth1, kUp, "eth1")},
                              {link(kEth1, kUpRunning, "eth1"), link(kEth1, kUpRunning, "eth1")},
                              false,
                              {{ChangeKind::kLinkUp, Ip16{}, kEth1}}},
                    ModelCase{"NewInterfaceUpAndRunning",
                              {},
                              {},
                              {link(9, kUpRunning, "usb0")},
                              false,
                              {{ChangeKind::kLinkUp, Ip16{}, 9}}},
                    // After a loss, the dumps show what became of the host meanwhile.
                    ModelCase{"DumpsAfterALoss",
                              {},
                              {},
                              {link(kEth0, kUpRunning, "eth0"), link(kEth1, kUpRunning, "eth1"),
                               added("10.0.1.6", kEth0), added("fd00::1", kEth1, 64)},
                              true,
                              {{ChangeKind::kAddressRemoved, address("10.0.0.5"), kEth0},
                               {ChangeKind::kAddressAdded, address("10.0.1.6"), kEth0},
                               {ChangeKind::kLinkUp, Ip16{}, kEth1}},
                              true,
                              true},
                    ModelCase{"DumpsThatShowNoChange", {}, {}, host(), true, {}, true, true}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// An address told again in another state can change the IPv6 report's choice, and only that
// one's; new lifetimes alone cannot, and the IPv4 report's choice looks at no flags.
INSTANTIATE_TEST_SUITE_P(AddressStates, NetworkModelTest,
                         testing::Values(ModelCase{"Ipv6DetectionEnded",
                                                   {},
                                                   {stated(IFA_F_TENTATIVE)},
                                                   {stated(0)},
                                                   false,
                                                   {},
                                                   false,
                                                   true},
                                         ModelCase{"Ipv6DetectionFailed",
                                                   {},
                                                   {stated(IFA_F_TENTATIVE)},
                                                   {stated(IFA_F_TENTATIVE | IFA_F_DADFAILED)},
                                                   false,
                                                   {},
                                                   false,
                                                   true},
                                         ModelCase{"Ipv6Deprecated",
                                                   {},
                                                   {stated(IFA_F_PERMANENT)},
                                                   {stated(IFA_F_PERMANENT, 0)},
                                                   false,
                                                   {},
                                                   false,
                                                   true},
                                         ModelCase{"Ipv6NewLifetimesAlone",
                                                   {},
                                                   {stated(0, 3600)},
                                                   {stated(0, 1800), stated(0, 1799)}},
                                         ModelCase{"Ipv6StateOnAnotherInterfaceThanTheNamedOne",
                                                   "eth0",
                                                   {stated(IFA_F_TENTATIVE)},
                                                   {stated(0)}},
                                         ModelCase{"Ipv4FlagsAlone", {}, {}, {[] {
                                                     // Same address, interface and prefix as in host(),
                                                     // so the flag set below is the only news. The row
                                                     // expects silence, whereas an IPv6 address whose
                                                     // flags change from tentative to none asks for a
                                                     // look.
                                                     RouteNotice notice = added("10.0.0.5", kEth0);
                                                     notice.addressFlags = IFA_F_SECONDARY;
                                                     return notice;
                                                   }()}}),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ostrel
