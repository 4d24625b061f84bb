/*
 * Turns typed text into IPv4 address lists and works out which hosts a device search covers.
 * parse_one reads a single piece; parse_list and parse_hosts cut longer text and hand it the
 * pieces, the first stopping at an error, the second skipping what does not read. plan merges the
 * typed text, the stored ranges and, on request, networks it finds itself through one shared
 * `seen` set, so hosts keep the order of their first appearance. Networks from own_nets are taken
 * without probing, while the usual home networks must first answer a TCP connection attempt.
 * Errors come back as finished German sentences for the user.
 */
#include "scan/scan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "qlm_core/join.hpp"
#include "qlm_core/text.hpp"
#include "qlm_knx/tunnel.hpp"
#include "qlm_modbus/scan.hpp"

namespace qlm_box::scan {
namespace {

using qlm_core::Ipv4;

constexpr std::size_t kMaxAddressText = 15;
constexpr unsigned kSmallestPrefix = 22;
constexpr qlm_modbus::Duration kAliveTimeout{450};
// These are combined with the prefix by a bitwise OR, which works because the last byte of a /24
// prefix is 0.
constexpr std::array<std::uint8_t, 2> kAliveHosts = {1, 254};
constexpr std::array<std::uint16_t, 3> kAlivePorts = {80, 443, 53};
// Targets for the route lookup in own_nets; their order decides the order of its result. The last
// three are the top addresses of the private blocks, so an interface that does not carry the
// default route can show up too.
constexpr std::array<Ipv4, 5> kRouteProbes = {Ipv4::of(8, 8, 8, 8), Ipv4::of(224, 0, 23, 12),
                                              Ipv4::of(10, 255, 255, 255), Ipv4::of(192, 168, 255, 255),
                                              Ipv4::of(172, 31, 255, 255)};
constexpr std::array<Ipv4, 8> kHomeNets = {Ipv4::of(192, 168, 0, 0),   Ipv4::of(192, 168, 1, 0),
                                           Ipv4::of(192, 168, 2, 0),   Ipv4::of(192, 168, 178, 0),
                                           Ipv4::of(192, 168, 188, 0), Ipv4::of(10, 0, 0, 0),
                                           Ipv4::of(10, 0, 1, 0),      Ipv4::of(172, 16, 0, 0)};

// Decimal digits with an optional leading "+"; nothing else.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t most) {
  // One sign at most: in "++5" the second "+" fails the digit check, and a lone "+" leaves nothing
  // to read.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v never exceeds `most` before the next multiplication and a
    // long run of digits cannot overflow. Leading zeros pass: "007" is 7.
    if (v > most) return std::nullopt;
  }
  return v;
}

std::optional<std::uint8_t> octet(std::string_view s) {
  const auto v = decimal(qlm_core::trim_unicode_space(s), 255);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::string not_a_range(std::string_view text) {
  return "„" + std::string(text) +
         "“ ist keine Adresse und kein Bereich (Beispiele: 10.0.20.15, 10.0.20.0/24, 10.0.20.*, 10.0.20.1-254).";
}

std::string too_large(std::string_view text) {
  return "„" + std::string(text) + "“ ist zu groß. Höchstens /22 (1024 Adressen) auf einmal.";
}

// Both ends are included. Callers keep first <= last, because the size is an unsigned difference
// that can wrap.
AddressList span_of(std::uint32_t first, std::uint32_t last) {
  AddressList out;
  out.reserve(last - first + 1);
  for (std::uint64_t v = first; v <= last; ++v) out.push_back(Ipv4{static_cast<std::uint32_t>(v)});
  return out;
}

std::expected<AddressList, std::string> cidr(std::string_view text, std::size_t slash) {
  const auto base = Ipv4::parse(qlm_core::trim_unicode_space(text.substr(0, slash)));
  const auto bits = decimal(qlm_core::trim_unicode_space(text.substr(slash + 1)), 0xFFFFFFFFu);
  if (!base || !bits) return std::unexpected(not_a_range(text));
  // This also bounds the shift below: 32 - bits is at most 10 there, so size is at most 1024.
  if (*bits < kSmallestPrefix || *bits > 32) return std::unexpected(too_large(text));
  if (*bits == 32) return AddressList{*base};
  const std::uint32_t size = std::uint32_t{1} << (32 - *bits);
  const std::uint32_t network = base->value & ~(size - 1);
  // A /31 has no separate network and broadcast address, so both count; the general formula below
  // would leave none.
  if (*bits == 31) return span_of(network, network + 1);
  return span_of(network + 1, network + size - 2);
}

// Adds the addresses not seen yet; returns how many were new.
std::size_t append_new(AddressList& out, std::unordered_set<std::uint32_t>& seen, const AddressList& more) {
  std::size_t added = 0;
  for (const Ipv4 a : more) {
    // insert reports true only for a value that was not in the set. `out` and `seen` must be
    // filled together, or duplicates slip through.
    if (seen.insert(a.value).second) {
      out.push_back(a);
      ++added;
    }
  }
  return added;
}

bool is_private(Ipv4 a) {
  const std::uint32_t v = a.value;
  // The middle test compares the top 12 bits, which covers 172.16 to 172.31: 172.20 gives 0xAC1
  // and matches, 172.32 gives 0xAC2 and does not.
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

// Empty pieces are delivered as well: "1..2" gives "1", "" and "2", and an empty text gives one
// empty piece. Callers have to skip or reject them.
template <class Pred>
void split(std::string_view text, Pred is_separator, auto&& each) {
  std::size_t start = 0;
  // The index runs one past the last character, so the final piece is delivered without a closing
  // separator.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      each(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

struct Candidate {
  Ipv4 prefix;
  bool own = false;
};

// Takes the candidate by value, so the coroutine keeps its own copy. An own network yields true
// without connecting, which keeps one result per candidate.
boost::asio::awaitable<bool> candidate_alive(Candidate c) {
  if (c.own) co_return true;
  co_return co_await alive(c.prefix);
}

}  // namespace

std::expected<AddressList, std::string> parse_one(std::string_view raw) {
  const std::string trimmed = qlm_core::trim_unicode_space(raw);
  const std::string_view text = trimmed;
  if (text.empty()) return AddressList{};
  if (text.size() <= kMaxAddressText) {
    if (const auto one = Ipv4::parse(text)) return AddressList{*one};
  }
  if (const auto slash = text.find('/'); slash != std::string_view::npos) return cidr(text, slash);

  std::vector<std::string_view> parts;
  split(text, [](char c) { return c == '.'; }, [&](std::string_view p) { parts.push_back(p); });
  if (parts.size() != 3 && parts.size() != 4) return std::unexpected(not_a_range(text));
  std::array<std::uint8_t, 3> net{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto o = octet(parts[i]);
    if (!o) return std::unexpected(not_a_range(text));
    net[i] = *o;
  }
  const std::uint32_t prefix = Ipv4::of(net[0], net[1], net[2], 0).value;
  if (parts.size() == 3) return span_of(prefix + 1, prefix + 254);
  const auto last = qlm_core::trim_unicode_space(parts[3]);
  // The wildcard leaves out .0 and .255, just as the three-part form does.
  if (last == "*" || last == "x" || last == "X") return span_of(prefix + 1, prefix + 254);
  if (const auto dash = last.find('-'); dash != std::string_view::npos) {
    const auto from = octet(last.substr(0, dash));
    const auto to = octet(last.substr(dash + 1));
    if (from && to && *from <= *to) return span_of(prefix + *from, prefix + *to);
  }
  return std::unexpected(not_a_range(text));
}

std::expected<AddressList, std::string> parse_list(std::string_view text) {
  AddressList out;
  std::unordered_set<std::uint32_t> seen;
  std::optional<std::string> error;
  bool too_many = false;
  split(
      text, [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ',' || c == ';'; },
      [&](std::string_view piece) {
        // split cannot be stopped early, so after the first error the remaining pieces are passed
        // over. That error also takes precedence over the message about too many addresses.
        if (error || qlm_core::trim_unicode_space(piece).empty()) return;
        auto addresses = parse_one(piece);
        if (!addresses) {
          error = std::move(addresses.error());
          return;
        }
        // Past the limit the list is lost anyway; later pieces are only checked.
        if (!too_many) append_new(out, seen, *addresses);
        // Counted after duplicates are dropped. The list can overshoot by one piece at most, which
        // is 1022 addresses for a /22.
        too_many = out.size() > kMaxAddresses;
      });
  if (error) return std::unexpected(std::move(*error));
  if (too_many) {
    return std::unexpected("Zu viele Adressen auf einmal (höchstens 4096). Bitte kleinere Bereiche angeben.");
  }
  return out;
}

AddressList own_nets() {
  AddressList out;
  for (const Ipv4 probe : kRouteProbes) {
    const Ipv4 local = qlm_knx::tunnel::local_ip_for(probe);
    if (local.value == 0 || (local.value >> 24) == 127 || !is_private(local)) continue;
    // The network is taken as a /24 whatever the real netmask is. Several probes may leave by the
    // same interface, hence the search for duplicates.
    const Ipv4 prefix{local.value & 0xFFFFFF00u};
    if (std::ranges::find(out, prefix) == out.end()) out.push_back(prefix);
  }
  return out;
}

boost::asio::awaitable<bool> alive(Ipv4 prefix) {
  std::vector<boost::asio::awaitable<qlm_modbus::Reach>> attempts;
  for (const std::uint8_t host : kAliveHosts) {
    for (const std::uint16_t port : kAlivePorts) {
      attempts.push_back(qlm_modbus::try_connect(Ipv4{prefix.value | host}, port, kAliveTimeout));
    }
  }
  const auto outcomes = co_await qlm_core::join_all(std::move(attempts));
  // A refused connection counts as well, since something had to answer it. One such outcome among
  // the six attempts is enough.
  co_return std::ranges::any_of(outcomes, [](qlm_modbus::Reach r) { return r != qlm_modbus::Reach::failed; });
}

// The typed text may hold many pieces, but each stored string is read as exactly one address or
// range. A stored range that does not read fails the whole plan.
boost::asio::awaitable<std::expected<Plan, std::string>> plan(std::string typed, std::vector<std::string> stored,
                                                              bool auto_search) {
  auto first = parse_list(typed);
  if (!first) co_return std::unexpected(std::move(first.error()));
  Plan p;
  std::unordered_set<std::uint32_t> seen;
  append_new(p.hosts, seen, *first);
  if (auto t = qlm_core::trim_unicode_space(typed); !t.empty()) p.ranges.push_back(std::move(t));

  for (auto& range : stored) {
    const auto addresses = parse_one(range);
    if (!addresses) co_return std::unexpected(addresses.error());
    append_new(p.hosts, seen, *addresses);
    p.ranges.push_back(std::move(range));
  }
  if (!auto_search) co_return p;

  std::vector<Candidate> candidates;
  for (const Ipv4 own : own_nets()) candidates.push_back({own, true});
  // Only the networks from own_nets are compared with the home networks, so their number is fixed
  // before the list grows.
  const auto own_count = candidates.size();
  for (const Ipv4 home : kHomeNets) {
    // Worked out anew on each pass, because push_back may move the elements and invalidate
    // iterators.
    const auto own_end = candidates.begin() + static_cast<std::ptrdiff_t>(own_count);
    if (std::find_if(candidates.begin(), own_end, [&](const Candidate& c) { return c.prefix == home; }) == own_end) {
      candidates.push_back({home, false});
    }
  }
  std::vector<boost::asio::awaitable<bool>> probes;
  for (const Candidate& c : candidates) probes.push_back(candidate_alive(c));
  // The results are matched to the candidates by index below, so the probes must be queued in the
  // same order.
  const auto up = co_await qlm_core::join_all(std::move(probes));

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!up[i]) continue;
    const Candidate& c = candidates[i];
    const auto added = append_new(p.hosts, seen, span_of(c.prefix.value + 1, c.prefix.value + 254));
    if (c.own || added > 0) p.ranges.push_back(c.prefix.prefix_text() + ".x" + (c.own ? " (eigenes Netz)" : ""));
  }
  co_return p;
}

}  // namespace qlm_box::scan

namespace qlm_box {

// Line breaks and ";" do not separate here, unlike in parse_list. Empty pieces parse to an empty
// list and add nothing.
scan::AddressList parse_hosts(std::string_view text) {
  scan::AddressList out;
  scan::split(
      text, [](char c) { return c == ',' || c == ' ' || c == '\t'; },
      [&](std::string_view piece) {
        if (auto addresses = scan::parse_one(piece)) out.insert(out.end(), addresses->begin(), addresses->end());
      });
  return out;
}

}  // namespace qlm_box
