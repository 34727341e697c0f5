// The choice of the address the IPv6 report publishes, over listings as the kernel gives them.

#include "reporter/ipv6_choice.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"
#include "platform/netlink.h"

namespace ostrel {
namespace {

// One listed address: its text, and its state as the kernel reports it.
struct Entry {
  std::string_view address;
  std::uint32_t flags = IFA_F_PERMANENT;
  std::uint8_t scope = RT_SCOPE_UNIVERSE;
  std::optional<std::uint32_t> preferred = kForeverLifetime;
};

ListedAddress listed(const Entry& entry) {
  ListedAddress out;
  out.address = parseIpLiteral(entry.address).value();
  out.ipv4 = entry.address.find(':') == std::string_view::npos;
  out.prefixLength = out.ipv4 ? 24 : 64;
  out.flags = entry.flags;
  out.scope = entry.scope;
  out.preferredLifetime = entry.preferred;
  return out;
}

struct ChoiceCase {
  const char* name;
  std::vector<Entry> listing;  // in the order listed
  std::string_view chosen;     // empty: none qualifies
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

class Ipv6Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Ipv6Choice, TakesThePreferredGlobalAddress) {
  std::vector<ListedAddress> addresses;
  for (const Entry& entry : GetParam().listing) addresses.push_back(listed(entry));
  const std::optional<Ip16> chosen = chooseIpv6(addresses);
  if (GetParam().chosen.empty()) {
    EXPECT_FALSE(chosen) << ipv6Text(*chosen);
    return;
  }
  ASSERT_TRUE(chosen);
  EXPECT_EQ(ipv6Text(*chosen), GetParam().chosen);
}

constexpr Entry kGood{"2001:db8::7"};

INSTANTIATE_TEST_SUITE_P(
    Listings, Ipv6Choice,
    testing::Values(
        ChoiceCase{"NoAddresses", {}, ""}, ChoiceCase{"GlobalAddress", {kGood}, "2001:db8::7"},
        ChoiceCase{"Ipv4AddressesAreNotTheIpv6Reports", {{"192.0.2.1"}, {"10.0.0.5"}}, ""},
        // What a host has before it is on an IPv6 network.
        ChoiceCase{
            "LoopbackAndLinkLocalOnly",
            {{"::1", IFA_F_PERMANENT, RT_SCOPE_HOST}, {"fe80::1", IFA_F_PERMANENT, RT_SCOPE_LINK}},
            ""},
        // Each kind that is never a global address, even were the kernel to call it global.
        ChoiceCase{"LinkLocalOfGlobalScope", {{"fe80::1"}, {"febf::1"}, kGood}, "2001:db8::7"},
        ChoiceCase{"LoopbackOfGlobalScope", {{"::1"}, kGood}, "2001:db8::7"},
        ChoiceCase{"Ipv4MappedAsIpv6", {{"::ffff:192.0.2.1"}, kGood}, "2001:db8::7"},
        ChoiceCase{"UnspecifiedAndMulticast", {{"::"}, {"ff0e::1"}, kGood}, "2001:db8::7"},
        // Scope decides for the rest.
        ChoiceCase{
            "SiteScope", {{"fec0::1", IFA_F_PERMANENT, RT_SCOPE_SITE}, kGood}, "2001:db8::7"},
        // States in which an address is not the host's own for good.
        ChoiceCase{"Temporary",
                   {{"2001:db8::1:2:3:4", IFA_F_TEMPORARY, RT_SCOPE_UNIVERSE, 3600}, kGood},
                   "2001:db8::7"},
        ChoiceCase{"DeprecatedByFlag",
                   {{"2001:db8::1", IFA_F_PERMANENT | IFA_F_DEPRECATED}, kGood},
                   "2001:db8::7"},
        ChoiceCase{"DeprecatedByLifetimeAlone",
                   {{"2001:db8::1", IFA_F_PERMANENT, RT_SCOPE_UNIVERSE, 0}, kGood},
                   "2001:db8::7"},
        ChoiceCase{"Tentative",
                   {{"2001:db8::1", IFA_F_PERMANENT | IFA_F_TENTATIVE}, kGood},
                   "2001:db8::7"},
        ChoiceCase{"OptimisticStillTentative",
                   {{"2001:db8::1", IFA_F_TENTATIVE | IFA_F_OPTIMISTIC}, kGood},
                   "2001:db8::7"},
        ChoiceCase{"DadFailed",
                   {{"2001:db8::1", IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_DADFAILED}, kGood},
                   "2001:db8::7"},
        ChoiceCase{"AllUnusable",
                   {{"2001:db8::1", IFA_F_TEMPORARY},
                    {"2001:db8::2", IFA_F_DEPRECATED},
                    {"2001:db8::3", IFA_F_TENTATIVE},
                    {"2001:db8::4", IFA_F_DADFAILED}},
                   ""},
        // Flags that leave an address usable, the ones beyond 8 bits among them: the stable
        // address behind privacy extensions (mngtmpaddr), stable-privacy SLAAC, nodad.
        ChoiceCase{
            "UsableFlags",
            {{"2001:db8::9",
              IFA_F_MANAGETEMPADDR | IFA_F_STABLE_PRIVACY | IFA_F_NODAD | IFA_F_NOPREFIXROUTE,
              RT_SCOPE_UNIVERSE, 1800}},
            "2001:db8::9"},
        ChoiceCase{"NoLifetimeKnown",
                   {{"2001:db8::9", IFA_F_PERMANENT, RT_SCOPE_UNIVERSE, std::nullopt}},
                   "2001:db8::9"},
        // Global unicast before unique-local, then the first listed.
        ChoiceCase{"GlobalBeforeUniqueLocalListedFirst",
                   {{"fd00::5"}, {"fc00::6"}, {"2001:db8::7"}},
                   "2001:db8::7"},
        ChoiceCase{"UniqueLocalWhenNoGlobal",
                   {{"fe80::1", 0, RT_SCOPE_LINK}, {"fd00::5"}, {"fc00::6"}},
                   "fd00::5"},
        ChoiceCase{"FirstOfTwoGlobals", {{"2001:db8::8"}, {"2001:db8::7"}}, "2001:db8::8"},
        ChoiceCase{"AnUnusableGlobalLeavesTheUniqueLocal",
                   {{"fd00::5"}, {"2001:db8::7", IFA_F_TEMPORARY}},
                   "fd00::5"},
        ChoiceCase{"JustOutsideUniqueLocalIsGlobal", {{"fd00::5"}, {"fe00::6"}}, "fe00::6"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
