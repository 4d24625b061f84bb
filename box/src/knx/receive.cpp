/*
 * Takes telegrams from the link's channel and runs each through all steps before the next. Every
 * telegram first enters the monitor; writes and responses are then checked for a second sender,
 * and the mapping's input mark decides whether a write sets a value. What later steps need is
 * copied out under short locks, so none is held across an await or while a decision is recorded.
 */
#include "knx/receive.hpp"

#include <cstdio>
#include <exception>

#include "bridge/inbound.hpp"
#include "core/app.hpp"
#include "energy/inputs.hpp"
#include "energy/tick.hpp"
#include "knx/lookup.hpp"
#include "knx/send.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/log.hpp"
#include "qlm_core/numbers.hpp"
#include "qlm_knx/dpt.hpp"

namespace qlm_box::knx {

namespace {

using qlm_knx::knxip::Apci;
using qlm_knx::knxip::Telegram;

std::string kind_text(const std::optional<Apci>& apci) {
  if (!apci) return "Sonstiges";
  switch (apci->kind) {
    case Apci::Kind::Read: return "Lesen";
    case Apci::Kind::Response: return "Antwort";
    case Apci::Kind::Write: return "Schreiben";
    default: return "Sonstiges";
  }
}

bool is(const Telegram& t, Apci::Kind kind) { return t.apci && t.apci->kind == kind; }

// The tunnel's own individual address while the link is connected, else "".
std::string own_address(const KnxRuntime& rt) {
  // Takes the runtime record already locked by the caller and must not lock it again.
  if (!rt.link) return "";
  auto status = rt.link->status();
  return status.state == "connected" ? std::move(status.tunnel_pa) : "";
}

// A group write to an input mapping: the value, divided by the factor, to the box's setting.
void take_input(App& app, const Mapping& m, const std::string& ga, const std::string& src, const Telegram& t) {
  // Keeps a value the box sent from coming back as a command. The temporary lock ends with this
  // condition, before the setting is changed.
  if (own_address(*app.knx.lock()) == src) return;  // the box's own telegram
  const auto dpt = usable_dpt(m.dpt);
  if (!dpt) return;
  const auto decoded = qlm_knx::dpt::decode(*dpt, t.short_value, t.data);
  if (!decoded) return;
  // Undoes the multiplication used for sending: with factor 0.001 a datapoint value of 2500 goes
  // out as 2.5, and a received 2.5 becomes 2500. A factor of 0 takes the value as it is instead of
  // dividing by zero.
  const double value = m.factor == 0 ? *decoded : *decoded / m.factor;
  if (auto done = energy::knx_input(app, m.datapoint, src, value); !done)
    app.decide("knx", "Befehl auf " + ga + " nicht ausgeführt", done.error());
}

}  // namespace

std::string raw_hex(const Telegram& t) {
  // Room for the longest piece, "$" with two digits, and the closing zero.
  char buf[4];
  if (t.short_value && t.data.empty()) {
    std::snprintf(buf, sizeof buf, "$%02X", static_cast<unsigned>(*t.short_value & 0xFF));
    return buf;
  }
  std::string out;
  for (const auto b : t.data) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(b));
    out += buf;
  }
  return out;
}

std::string monitor_value(const std::optional<std::string>& dpt, const Telegram& t) {
  if (is(t, Apci::Kind::Read)) return "";
  // A missing type, one the box does not handle and a value that does not decode all fall through
  // to the raw bytes.
  if (const auto type = dpt ? usable_dpt(*dpt) : std::nullopt)
    if (const auto v = qlm_knx::dpt::decode(*type, t.short_value, t.data))
      return qlm_core::plain_number(*v) + " (" + type->label() + ")";
  return raw_hex(t);
}

boost::asio::awaitable<void> handle_telegram(std::shared_ptr<App> app, Telegram t) {
  const std::string ga = qlm_knx::knxip::ga_to_string(t.dst);
  const std::string src = qlm_knx::knxip::pa_to_string(t.src);

  MonitorEntry entry{0, src, ga, "", kind_text(t.apci), ""};
  std::optional<std::string> dpt;
  // The lock lasts for this if statement only, hence the copies of name and type.
  if (auto rt = app->knx.lock(); const GaEntry* e = find_entry(rt->gas, t.dst)) {
    entry.name = e->name;
    dpt = e->dpt;
  }
  entry.value = monitor_value(dpt, t);

  std::optional<Mapping> mapping;
  // Copied, because the mapping is used after the lock is gone and the configuration may change
  // meanwhile.
  if (auto cfg = app->config.lock(); const Mapping* m = find_mapping(cfg->mappings, t.dst)) mapping = *m;
  // Responses count here too, as they also put a value on the address; setting an input further
  // down takes plain writes only.
  const bool writes = is(t, Apci::Kind::Write) || is(t, Apci::Kind::Response);

  bool second_sender = false;
  {
    auto rt = app->knx.lock();
    // Stamped under the lock, so the order of the entries follows the order of stamping.
    entry.ts = qlm_core::now_ms();
    rt->monitor.push_front(std::move(entry));
    while (rt->monitor.size() > kMonitorSize) rt->monitor.pop_back();
    if (writes && mapping && !mapping->input) {
      const std::string own = own_address(*rt);
      // Without a known own address the box could not tell its own telegrams from foreign ones, so
      // nothing is checked while the link is not connected.
      if (!own.empty() && own != src) {
        const auto it = rt->other_senders.find(ga);
        // Reported when the address has no record or the last one names another device: senders A,
        // A, B, A give reports for the first, third and fourth telegram. The record is renewed
        // each time.
        second_sender = it == rt->other_senders.end() || it->second.src != src;
        rt->other_senders[ga] = ForeignSender{src, qlm_core::now_ms()};
      }
    }
  }
  if (second_sender)
    app->decide("knx", "Zweiter Sender auf " + ga,
                "Gerät " + src + " sendet ebenfalls auf " + ga +
                    ", die auch die Box beschreibt. Vermutlich ist eine alte Integration noch aktiv; dort abschalten "
                    "oder eine andere Adresse wählen.");

  if (is(t, Apci::Kind::Write) && mapping && mapping->input) take_input(*app, *mapping, ga, src, t);
  if (writes) energy::extra_pv_telegram(*app, ga, t);
  if (is(t, Apci::Kind::Read)) co_await answer_read(app, ga);
  // Last, because it takes the telegram away from the steps above.
  co_await bridge::on_telegram(*app, ga, std::move(t));
}

boost::asio::awaitable<void> answer_read(std::shared_ptr<App> app, std::string ga) {
  const auto address = qlm_knx::knxip::parse_ga(ga);
  if (!address) co_return;
  std::optional<Mapping> mapping;
  bool allowed = false;
  {
    // Permission and mapping are read under one lock, so they belong to the same configuration.
    auto cfg = app->config.lock();
    allowed = cfg->allow_send;
    if (const Mapping* m = find_mapping(cfg->mappings, *address)) mapping = *m;
  }
  if (!mapping || !allowed) co_return;
  const auto number = app->registry.number(mapping->datapoint);
  // Without a number the read stays unanswered.
  if (!number) co_return;
  (void)co_await send_value(app, *mapping, *number * mapping->factor, qlm_knx::link::SendKind::Response);
}

boost::asio::awaitable<void> receive_loop(std::shared_ptr<App> app, qlm_knx::link::TelegramReceiver telegrams) {
  while (auto telegram = co_await telegrams.next()) {
    // Inside the loop, so an exception costs one telegram and not the whole receive task.
    try {
      co_await handle_telegram(app, std::move(*telegram));
    } catch (const std::exception& e) {
      qlm_core::log::warn("qlm_box::knx", std::string("Telegramm nicht verarbeitet: ") + e.what());
    }
  }
}

}  // namespace qlm_box::knx
