#include "qlm_devices/matching.hpp"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <string_view>

#include "qlm_modbus/client.hpp"
#include "qlm_modbus/sunspec_models.hpp"

namespace qlm_devices {
namespace {

constexpr qlm_modbus::Duration kProbeTimeout{1500};

std::string text_of(const nlohmann::json& info, const char* key) {
  if (!info.is_object()) return {};
  const auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (low(static_cast<unsigned char>(a[i])) != low(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower-cases every character of UTF-8 text by the Unicode tables of the C.UTF-8 locale;
// bytes that are no valid UTF-8 are kept as they are (ASCII letters lowered).
std::string lower_utf8(std::string_view s) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    if (len == 0 || i + len > s.size()) len = 0;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb >> 6) != 2) {
        len = 0;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    if (len == 0) {  // not UTF-8: the byte itself
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    i += len;
    if (c == 0x130) {  // capital I with dot: i and a combining dot, as full lower-casing gives
      out += "i\xCC\x87";
      continue;
    }
    if (loc != static_cast<locale_t>(nullptr)) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    else if (c >= 'A' && c <= 'Z') c += 32;
    put_utf8(out, c);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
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
    if (!m.sunspec_model_contains) return &t;
    if (!lowered) {
      model_low = lower_utf8(model);
      lowered = true;
    }
    if (model_low.find(lower_utf8(*m.sunspec_model_contains)) != std::string::npos) return &t;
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
    if (!regs) continue;
    if (qlm_modbus::regs_str(*regs).starts_with(p.ascii)) co_return &t;
  }
  co_return nullptr;
}

void mark_with(const Template& t, nlohmann::json& device) {
  device["template"] = {{"id", t.id}, {"name", t.name}};
  const auto it = device.find("manufacturer");
  if (it != device.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return;
  std::string_view model = t.name;
  if (!t.manufacturer.empty())
    while (model.starts_with(t.manufacturer)) model.remove_prefix(t.manufacturer.size());
  device["manufacturer"] = t.manufacturer;
  device["model"] = trim(model);
}

boost::asio::awaitable<void> mark_found(const std::vector<Template>& templates, nlohmann::json& device) {
  if (!device.is_object()) co_return;
  const Template* t = match_template(templates, device);
  if (!t) {
    const auto host = device.find("host");
    const auto port = device.find("port");
    if (host != device.end() && host->is_string() && port != device.end() && port->is_number_integer()) {
      const bool fits = port->is_number_unsigned() ? port->get<std::uint64_t>() <= 65535
                                                   : port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535;
      if (fits) t = co_await probe_template(templates, host->get<std::string>(), port->get<std::uint16_t>());
    }
  }
  if (t) mark_with(*t, device);
}

}  // namespace qlm_devices
