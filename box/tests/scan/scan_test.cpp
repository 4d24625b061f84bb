// Address lists and ranges, the box's own networks, liveness and the search plan. The network
// cases run in a namespace of their own with bridges that lead nowhere.
#include "scan/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlm_core/runtime.hpp"
#include "qlm_test/support.hpp"

using qlm_box::scan::AddressList;
using qlm_core::Ipv4;

namespace {

// Dereferences the parse result unchecked, so it takes only literals that are known to be valid
// addresses.
Ipv4 ip(const char* text) { return *Ipv4::parse(text); }

// Gives the list as text in its own order, so a comparison covers order and duplicates too and a
// failure prints readable addresses.
std::vector<std::string> texts(const AddressList& list) {
  std::vector<std::string> out;
  for (const Ipv4 a : list) out.push_back(a.text());
  return out;
}

// Begins with the closing quotation mark; e1() puts the opening one and the piece in front of it.
const std::string kE1Tail =
    "“ ist keine Adresse und kein Bereich (Beispiele: 10.0.20.15, 10.0.20.0/24, 10.0.20.*, 10.0.20.1-254).";
std::string e1(const std::string& t) { return "„" + t + kE1Tail; }
std::string e2(const std::string& t) { return "„" + t + "“ ist zu groß. Höchstens /22 (1024 Adressen) auf einmal."; }

// One input and its outcome. A non-empty `error` means a refusal with exactly that text, and the
// other fields are then not looked at.
struct OneCase {
  std::string text;
  std::string first, last;  // both empty: an empty list
  std::size_t count = 0;
  std::string error;
};

}  // namespace

TEST(ParseOne, AddressesRangesAndErrors) {
  const std::vector<OneCase> cases = {
      {"10.0.20.15", "10.0.20.15", "10.0.20.15", 1, ""},
      {"  10.0.20.15\t", "10.0.20.15", "10.0.20.15", 1, ""},
      {"10.0.20.0/24", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20.77/24", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20.8/30", "10.0.20.9", "10.0.20.10", 2, ""},
      {"10.0.20.8/31", "10.0.20.8", "10.0.20.9", 2, ""},
      {"10.0.20.8/32", "10.0.20.8", "10.0.20.8", 1, ""},
      {"10.0.23.200/22", "10.0.20.1", "10.0.23.254", 1022, ""},
      {"10.0.20.0 / +24", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20.*", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20.x", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20.X", "10.0.20.1", "10.0.20.254", 254, ""},
      {"10.0.20.5-5", "10.0.20.5", "10.0.20.5", 1, ""},
      {"10.0.20.0-255", "10.0.20.0", "10.0.20.255", 256, ""},
      {"+10 . 0 . 020 . 1 - +3", "10.0.20.1", "10.0.20.3", 3, ""},
      {"", "", "", 0, ""},
      {"   ", "", "", 0, ""},
      {"10.0.20.0/21", "", "", 0, e2("10.0.20.0/21")},
      {"10.0.20.0/33", "", "", 0, e2("10.0.20.0/33")},
      {"10.0.20.0/4294967295", "", "", 0, e2("10.0.20.0/4294967295")},
      {"10.0.20.0/4294967296", "", "", 0, e1("10.0.20.0/4294967296")},
      {"10.0.20.0/", "", "", 0, e1("10.0.20.0/")},
      {"10.0.20.0/+", "", "", 0, e1("10.0.20.0/+")},
      {"10.0.20.0/x", "", "", 0, e1("10.0.20.0/x")},
      {"10.0.20/24", "", "", 0, e1("10.0.20/24")},
      {"10.0.20.9-3", "", "", 0, e1("10.0.20.9-3")},
      {"10.0.20.300", "", "", 0, e1("10.0.20.300")},
      {"10.0.20.", "", "", 0, e1("10.0.20.")},
      {"10.0", "", "", 0, e1("10.0")},
      {"10.0.256", "", "", 0, e1("10.0.256")},
      {" foo ", "", "", 0, e1("foo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = qlm_box::scan::parse_one(c.text);
    // A refused piece has no list to look at, so the row ends after its text is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), c.count);
    // Blank input is a success with an empty list; front() and back() must not be called on it.
    if (c.count == 0) continue;
    EXPECT_EQ(got->front().text(), c.first);
    EXPECT_EQ(got->back().text(), c.last);
    // With both ends and the count fixed, steps of exactly one leave no room for gaps or a wrong
    // order.
    for (std::size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i].value, (*got)[i - 1].value + 1);
  }
}

TEST(ParseList, SeparatorsDuplicatesAndTheLimit) {
  const auto two = qlm_box::scan::parse_list("10.0.20.1, 10.0.20.1;10.0.20.2");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(texts(*two), (std::vector<std::string>{"10.0.20.1", "10.0.20.2"}));

  // The order is that of first appearance, not sorted: .3 and .4 from the range, then .1, while
  // the later .4 is already there. Empty pieces between or after separators are no error.
  const auto lines = qlm_box::scan::parse_list("\r\n10.0.20.3-4\n\n10.0.20.1\t10.0.20.4 ;");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(texts(*lines), (std::vector<std::string>{"10.0.20.3", "10.0.20.4", "10.0.20.1"}));

  // Two pieces are bad; the error names the first one.
  const auto bad = qlm_box::scan::parse_list("10.0.20.1, 10.0.20.1-x, nonsense");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), e1("10.0.20.1-x"));

  // Exactly 4096 is fine, one more is too many.
  const std::string full = "10.0.0.0/22 10.0.4.0/22 10.0.8.0/22 10.0.12.0/22 10.0.16.1-8";
  const auto at_limit = qlm_box::scan::parse_list(full);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 4096u);
  const std::string kTooMany =
      "Zu viele Adressen auf einmal (höchstens 4096). Bitte kleinere Bereiche angeben.";
  EXPECT_EQ(qlm_box::scan::parse_list(full + ",10.0.16.9").error(), kTooMany);

  std::string seventeen;
  // Each /24 gives 254 addresses: 16 of them make 4064 and still fit, the 17th makes 4318.
  for (int i = 0; i < 17; ++i) seventeen += "10.1." + std::to_string(i) + ".0/24\n";
  EXPECT_EQ(qlm_box::scan::parse_list(seventeen).error(), kTooMany);
  // A bad piece after the limit is passed still names that piece.
  EXPECT_EQ(qlm_box::scan::parse_list(seventeen + "10.2.0.0/8").error(), e2("10.2.0.0/8"));
}

TEST(ParseHosts, SkipsBadPiecesKeepsDuplicatesHasNoLimit) {
  // parse_hosts returns a plain list and has no way to report an error, so "foo" and the empty
  // piece just vanish.
  EXPECT_EQ(texts(qlm_box::parse_hosts("192.168.1.10,,foo,192.168.1.20")),
            (std::vector<std::string>{"192.168.1.10", "192.168.1.20"}));
  // The repeated address stays twice, unlike in parse_list; the /33 is dropped.
  EXPECT_EQ(texts(qlm_box::parse_hosts("10.0.0.1 10.0.0.1,10.0.0.0/33")),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
  // 5 * 1022 = 5110, which parse_list would refuse as more than 4096.
  EXPECT_EQ(qlm_box::parse_hosts("10.0.0.0/22,10.0.4.0/22,10.0.8.0/22,10.0.12.0/22,10.0.16.0/22").size(), 5110u);
  EXPECT_TRUE(qlm_box::parse_hosts("").empty());
}

TEST(Plan, TypedTextThenStoredRangesWithoutAuto) {
  const auto p = qlm_core::block_on(qlm_box::scan::plan(" 10.0.20.1-3 ", {"10.0.20.2", "10.0.21.0/30"}, false));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(texts(p->hosts),
            (std::vector<std::string>{"10.0.20.1", "10.0.20.2", "10.0.20.3", "10.0.21.1", "10.0.21.2"}));
  EXPECT_EQ(p->ranges, (std::vector<std::string>{"10.0.20.1-3", "10.0.20.2", "10.0.21.0/30"}));

  // With nothing typed, nothing stored and no automatic part, the plan is an empty success, not an
  // error.
  const auto empty = qlm_core::block_on(qlm_box::scan::plan("  ", {}, false));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->hosts.empty());
  EXPECT_TRUE(empty->ranges.empty());

  EXPECT_EQ(qlm_core::block_on(qlm_box::scan::plan("10.0.20.1;x", {}, false)).error(), e1("x"));
  EXPECT_EQ(qlm_core::block_on(qlm_box::scan::plan("10.0.20.1", {"10.0.0.0/16"}, true)).error(),
            e2("10.0.0.0/16"));
}

// The namespace: 192.168.178.10/24 on a bridge with the default route, 10.1.2.3/24 on another
// bridge that also carries 10.0.0.0/8, and 10.0.0.254 on lo, where every port refuses. Nothing
// behind the bridges answers, so every other connection attempt times out.
TEST(OwnNetwork, NetworksLivenessAndAutomaticPlan) {
  // Outside the namespace the test only starts its own program again inside one, filtered to this
  // single test, and takes exit code 0 as the pass. The filter must carry this test's exact name.
  // The early return keeps the commands below away from the machine's real network.
  if (!qlm_test::in_own_netns()) {
    std::string out;
    EXPECT_EQ(qlm_test::rerun_in_own_netns({"--gtest_filter=OwnNetwork.NetworksLivenessAndAutomaticPlan"}, out), 0)
        << out;
    return;
  }
  // Has to come before the setup below, while the namespace still has no route.
  EXPECT_TRUE(qlm_box::scan::own_nets().empty()) << "no route at all";

  // `set -e` ends the script at the first failing command, so a half-built network fails here and
  // not in some later check.
  ASSERT_TRUE(qlm_test::sh(
      "set -e; ip link set lo up; "
      "ip link add qlm0 type bridge; ip addr add 192.168.178.10/24 dev qlm0; ip link set qlm0 up; "
      "ip route add default dev qlm0; "
      "ip link add qlm1 type bridge; ip addr add 10.1.2.3/24 dev qlm1; ip link set qlm1 up; "
      "ip route add 10.0.0.0/8 dev qlm1 src 10.1.2.3; "
      "ip addr add 10.0.0.254/32 dev lo"));

  EXPECT_EQ(qlm_box::scan::own_nets(), (AddressList{ip("192.168.178.0"), ip("10.1.2.0")}));

  // Only .254 refuses (on every port); .1 stays silent. A refusal is an answer.
  EXPECT_TRUE(qlm_core::block_on(qlm_box::scan::alive(ip("10.0.0.0"))));
  // This goes out over the default route to the first bridge, where nobody answers.
  EXPECT_FALSE(qlm_core::block_on(qlm_box::scan::alive(ip("192.168.0.0"))));

  // With no text and no stored ranges, all hosts come from the automatic part: the two own
  // networks, then 10.0.0.x, which is found because .254 answers and so lacks the "eigenes Netz"
  // mark.
  const auto automatic = qlm_core::block_on(qlm_box::scan::plan("", {}, true));
  ASSERT_TRUE(automatic.has_value()) << automatic.error();
  EXPECT_EQ(automatic->ranges,
            (std::vector<std::string>{"192.168.178.x (eigenes Netz)", "10.1.2.x (eigenes Netz)", "10.0.0.x"}));
  ASSERT_EQ(automatic->hosts.size(), 3u * 254u);
  EXPECT_EQ(automatic->hosts.front().text(), "192.168.178.1");
  // Indexes 0 to 253 hold the first network, so 254 is where the second begins.
  EXPECT_EQ(automatic->hosts[254].text(), "10.1.2.1");
  EXPECT_EQ(automatic->hosts.back().text(), "10.0.0.254");

  // Typed text first; an own network is always listed, another one only when it adds addresses.
  const auto mixed = qlm_core::block_on(qlm_box::scan::plan("192.168.178.20", {"10.0.0.0/24"}, true));
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->ranges, (std::vector<std::string>{"192.168.178.20", "10.0.0.0/24", "192.168.178.x (eigenes Netz)",
                                                     "10.1.2.x (eigenes Netz)"}));
  EXPECT_EQ(mixed->hosts.size(), 1u + 254u + 253u + 254u);
  EXPECT_EQ(mixed->hosts.front().text(), "192.168.178.20");
}
