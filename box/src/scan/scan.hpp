#pragma once
// What the search for devices looks at: address lists and ranges as a user types them, the
// box's own networks, whether a /24 network is there at all, and the search plan.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qlm_core/ipv4.hpp"

namespace qlm_box::scan {

using AddressList = std::vector<qlm_core::Ipv4>;

// A list text holds at most this many addresses.
inline constexpr std::size_t kMaxAddresses = 4096;

// One address or range: "10.0.20.15", "10.0.20.0/24" (/22 to /32), "10.0.20", "10.0.20.*",
// "10.0.20.x", "10.0.20.1-254". Blank text gives an empty list.
std::expected<AddressList, std::string> parse_one(std::string_view text);

// Addresses and ranges separated by line breaks, blanks, "," or ";"; each address once.
std::expected<AddressList, std::string> parse_list(std::string_view text);

// The /24 networks the box has an address in (x.y.z.0), as the routes towards a few probe
// targets show them; private networks only, in probe order, each once.
AddressList own_nets();

// Whether the /24 network `prefix` (x.y.z.0) is there: its .1 or .254 accepts or refuses a TCP
// connection on port 80, 443 or 53.
boost::asio::awaitable<bool> alive(qlm_core::Ipv4 prefix);

struct Plan {
  AddressList hosts;                // what is searched, each address once
  std::vector<std::string> ranges;  // what is searched, as shown to the user
};

// The typed text first, then the stored ranges, then (with `auto_search`) the box's own
// networks and those usual home networks that answer.
boost::asio::awaitable<std::expected<Plan, std::string>> plan(std::string typed, std::vector<std::string> stored,
                                                              bool auto_search);

}  // namespace qlm_box::scan

namespace qlm_box {

// The addresses of the command "suchen": pieces separated by "," or blanks, each read as an
// address or range; pieces that do not read are left out silently. No limit, no deduplication.
scan::AddressList parse_hosts(std::string_view text);

}  // namespace qlm_box
