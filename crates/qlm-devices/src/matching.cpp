/*
 * Finds the template that fits a discovered device and enters it into the device's JSON.
 * mark_found first compares the texts already in the JSON and asks the device over Modbus only if
 * that finds nothing; mark_with then adds the result. The first fitting template wins, so the
 * order of the list matters. The returned pointers refer into that list, which must stay unchanged
 * while they are used.
 */
#include "qlm_devices/matching.hpp"

#include <chrono>
#include <string_view>

#include "qlm_core/text.hpp"
#include "qlm_modbus/client.hpp"
#include "qlm_modbus/sunspec_models.hpp"

namespace qlm_devices {
namespace {

constexpr qlm_modbus::Duration kProbeTimeout{1500};

// A missing field, or one that is not a string, gives an empty text rather than an error.
std::string text_of(const nlohmann::json& info, const char* key) {
  if (!info.is_object()) return {};
  const auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Folds A to Z only; other bytes, such as those of UTF-8 umlauts, must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (low(static_cast<unsigned char>(a[i])) != low(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

const Template* match_template(const std::vector<Template>& templates, const nlohmann::json& info) {
  const std::string manufacturer = text_of(info, "manufacturer");
  const std::string model = text_of(info, "model");
  std::string model_low;
  bool lowered = false;
  for (const auto& t : templates) {
    const auto& m = t.match;
    if (!m.sunspec_manufacturer || !ascii_equal_ignoring_case(*m.sunspec_manufacturer, manufacturer)) continue;
    // Without a model text the manufacturer alone decides, so a more specific template has to
    // stand earlier in the list.
    if (!m.sunspec_model_contains) return &t;
    if (!lowered) {
      model_low = qlm_core::to_lower(model);
      lowered = true;
    }
    if (model_low.find(qlm_core::to_lower(*m.sunspec_model_contains)) != std::string::npos) return &t;
  }
  return nullptr;
}

boost::asio::awaitable<const Template*> probe_template(const std::vector<Template>& templates, std::string host,
                                                       std::uint16_t port) {
  for (const auto& t : templates) {
    if (!t.match.probe) continue;
    const Probe& p = *t.match.probe;
    const auto regs =
        co_await qlm_modbus::read(host, port, p.unit, qlm_modbus::Kind::holding, p.address, p.count, kProbeTimeout);
    // A failed read only rules out this template; the next may probe another unit or address.
    if (!regs) continue;
    if (qlm_modbus::regs_str(*regs).starts_with(p.ascii)) co_return &t;
  }
  co_return nullptr;
}

void mark_with(const Template& t, nlohmann::json& device) {
  device["template"] = {{"id", t.id}, {"name", t.name}};
  const auto it = device.find("manufacturer");
  // A manufacturer already present is kept, together with the model beside it.
  if (it != device.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return;
  // Strips the manufacturer from the front of the name, so "Acme One" by "Acme" leaves "One" after
  // trimming. The check for an empty manufacturer is vital: every text starts with an empty one,
  // and the loop would not end.
  std::string_view model = t.name;
  if (!t.manufacturer.empty())
    while (model.starts_with(t.manufacturer)) model.remove_prefix(t.manufacturer.size());
  device["manufacturer"] = t.manufacturer;
  device["model"] = qlm_core::trim_unicode_space(model);
}

boost::asio::awaitable<void> mark_found(const std::vector<Template>& templates, nlohmann::json& device) {
  if (!device.is_object()) co_return;
  const Template* t = match_template(templates, device);
  if (!t) {
    const auto host = device.find("host");
    const auto port = device.find("port");
    if (host != device.end() && host->is_string() && port != device.end() && port->is_number_integer()) {
      // Tests the range at 64 bits, because narrowing first would turn 65537 into port 1.
      const bool fits = port->is_number_unsigned() ? port->get<std::uint64_t>() <= 65535
                                                   : port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535;
      if (fits) t = co_await probe_template(templates, host->get<std::string>(), port->get<std::uint16_t>());
    }
  }
  if (t) mark_with(*t, device);
}

}  // namespace qlm_devices
