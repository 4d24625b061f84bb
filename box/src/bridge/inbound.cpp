/*
 * Carries a KNX telegram through to Modbus: on_telegram picks the mappings for its group address,
 * and carry_out decodes, scales and writes the value for each. Mappings and devices are copied
 * under the configuration lock, so a slow device does not keep that lock held. Whether it succeeds
 * or fails, each mapping ends as one decision and one entry in the write log.
 */
#include "bridge/inbound.hpp"

#include <algorithm>
#include <expected>
#include <vector>

#include "qlm_core/clock.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_knx/dpt.hpp"
#include "qlm_mod_bridge/poll.hpp"

namespace qlm_box::bridge {

namespace {

// One mapping carried out: the value written, or why not.
boost::asio::awaitable<std::expected<double, std::string>> carry_out(
    const Inbound& m, const std::vector<qlm_mod_bridge::BridgeDevice>& devices,
    const qlm_knx::knxip::Telegram& telegram) {
  const auto dpt = qlm_knx::dpt::Dpt::parse(m.dpt);
  if (!dpt || !supported_main_type(dpt->main)) co_return std::unexpected("Datenpunkttyp nicht unterstützt");
  const auto decoded = qlm_knx::dpt::decode(*dpt, telegram.short_value, telegram.data);
  if (!decoded) co_return std::unexpected("KNX-Wert nicht lesbar");
  // Scaling comes after decoding: a telegram of 21.5 with factor 10 gives 215 for the write and
  // the logs.
  const double value = *decoded * m.factor;
  const auto device = std::ranges::find(devices, m.device, &qlm_mod_bridge::BridgeDevice::id);
  if (device == devices.end()) co_return std::unexpected("Gerät nicht gefunden");
  const auto reg = std::ranges::find(device->registers, m.register_id, &qlm_mod_bridge::Register::id);
  if (reg == device->registers.end()) co_return std::unexpected("Register nicht gefunden");
  auto written = co_await qlm_mod_bridge::write_checked(*device, *reg, value);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return value;
}

}  // namespace

// add_inbound asks this too, so mappings are accepted and carried out by the same list.
bool supported_main_type(std::uint16_t main) {
  constexpr std::uint16_t kMain[] = {1, 5, 6, 7, 8, 9, 12, 13, 14};
  return std::ranges::find(kMain, main) != std::end(kMain);
}

boost::asio::awaitable<void> on_telegram(App& app, std::string ga, qlm_knx::knxip::Telegram telegram) {
  // Reads and responses on the same address are ignored, so asking for a value on the bus does not
  // trigger a register write.
  if (!telegram.group || !telegram.apci || telegram.apci->kind != qlm_knx::knxip::Apci::Kind::Write) co_return;
  std::vector<Inbound> mappings;
  std::vector<qlm_mod_bridge::BridgeDevice> devices;
  {
    // A configuration change made while the writes run takes effect from the next telegram, since
    // this one works on its copies.
    auto cfg = app.config.lock();
    for (const auto& m : cfg->inbound)
      if (m.ga == ga) mappings.push_back(m);
    if (mappings.empty()) co_return;
    devices = cfg->bridge;
  }
  for (const auto& m : mappings) {
    const auto outcome = co_await carry_out(m, devices, telegram);
    const std::string target = m.device + "." + m.register_id;
    if (outcome) {
      app.decide("bridge", target + " = " + qlm_core::plain_number(*outcome) + " geschrieben",
                 "Wert von KNX-Gruppenadresse " + ga);
    } else {
      app.decide("bridge", target + " nicht geschrieben", "Wert von " + ga + " abgelehnt: " + outcome.error());
    }
    // Starts as a success without a value; below, a success fills in the value and a failure the
    // error.
    WriteLog entry{qlm_core::now_ms(), ga, target, std::nullopt, {}};
    if (outcome) {
      entry.value = *outcome;
    } else {
      entry.result = std::unexpected(outcome.error());
    }
    app.bridge.lock()->add(std::move(entry));
  }
}

}  // namespace qlm_box::bridge
