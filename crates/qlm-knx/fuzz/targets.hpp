#pragma once
// The KNX readers and the datapoint codec fed with arbitrary bytes, each with the checks its
// result must pass; a failed check aborts. Shared by the libFuzzer targets (clang) and the
// random-input test of the normal build (g++ with sanitizers).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "qlm_knx/dpt.hpp"
#include "qlm_knx/knxip.hpp"

namespace qlm_knx::fuzz {

using knxip::View;

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline void connect_response(View in) {
  const auto r = knxip::parse_connect_response(in);
  check(r.has_value() == (in.size() >= 2));
  if (r && r->tunnel_pa) check(r->status == 0 && in.size() >= 14);
}

inline void cemi(View in) {
  const auto r = knxip::parse_cemi(in);
  if (!r) return;
  if (const auto* t = std::get_if<knxip::Telegram>(&*r)) {
    check(t->raw == knxip::Bytes(in.begin(), in.end()));
    check(t->data.size() + 9 <= in.size());
    check(!t->short_value || (*t->short_value <= 0x3F && t->data.empty()));
    check(t->hops <= 7);
  }
}

inline void tpdu(View in) {
  const auto r = knxip::decode_tpdu(in);
  check(r.apci.has_value() == (in.size() >= 2));
  check(r.data.size() == (in.size() > 2 ? in.size() - 2 : 0));
}

inline void dibs(View in) {
  const auto r = knxip::parse_dibs(in, {qlm_core::Ipv4::of(127, 0, 0, 1), 3671});
  if (!r) return;
  check(r->serial.size() == 12 && r->mac.size() == 17 && r->host == "127.0.0.1");
  check(r->name.size() <= 60);
}

inline void group_address(View in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (const auto ga = knxip::parse_ga(text)) check(knxip::parse_ga(knxip::ga_to_string(*ga)) == ga);
}

inline void dpt_text(View in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (const auto d = dpt::Dpt::parse(text)) check(!d->label().empty());
}

// Octets 0-3: main and sub type; octet 4: a short value when odd; the rest: the data. Every
// decoded number is finite and encodes again.
inline void codec(View in) {
  if (in.size() < 5) return;
  const dpt::Dpt d{static_cast<std::uint16_t>(in[0] % 16), static_cast<std::uint16_t>(in[1] << 8 | in[2])};
  const auto short_value = in[4] & 1 ? std::optional<std::uint8_t>(in[3] & 0x3F) : std::nullopt;
  const auto v = dpt::decode(d, short_value, in.subspan(5));
  if (!v) return;
  check(std::isfinite(*v));
  check(dpt::encode(d, *v).has_value());
}

}  // namespace qlm_knx::fuzz
