#pragma once
// SunSpec register images for the Modbus test server: a chain of models behind the "SunS"
// marker, built from model ids and data blocks.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_test {

using Regs = std::vector<std::uint16_t>;

// Puts text into registers, two bytes each, high byte first.
inline void put_text(Regs& regs, std::size_t at, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(s[i]));
    regs[at + i / 2] |= i % 2 == 0 ? static_cast<std::uint16_t>(byte << 8) : byte;
  }
}

// A SunSpec chain: the marker, then one header and block per model, then (when ended) 0xFFFF 0.
class SunSpecChain {
 public:
  SunSpecChain() : regs_{0x5375, 0x6E53} {}

  // Appends a model; returns the address offset of its header from the base.
  std::size_t model(std::uint16_t id, const Regs& block) {
    return model(id, static_cast<std::uint16_t>(block.size()), block);
  }
  // A header whose length may differ from the block that follows (e.g. 0).
  std::size_t model(std::uint16_t id, std::uint16_t len, const Regs& block) {
    const auto at = regs_.size();
    regs_.push_back(id);
    regs_.push_back(len);
    regs_.insert(regs_.end(), block.begin(), block.end());
    return at;
  }
  SunSpecChain& end() {
    regs_.push_back(0xFFFF);
    regs_.push_back(0);
    return *this;
  }
  const Regs& regs() const { return regs_; }

 private:
  Regs regs_;
};

// A common model block of 66 registers with the given texts.
inline Regs common_block(const std::string& manufacturer, const std::string& model, const std::string& version,
                         const std::string& serial) {
  Regs b(66, 0);
  put_text(b, 0, manufacturer);
  put_text(b, 16, model);
  put_text(b, 32, "opt");
  put_text(b, 40, version);
  put_text(b, 48, serial);
  b[64] = 1;
  return b;
}

// The "holding" table of one unit with the registers at `base`.
inline nlohmann::json holding_at(std::uint16_t base, const Regs& regs) {
  return {{"holding", {{std::to_string(base), regs}}}};
}

// Data blocks with readings of every kind: scaled, not available, counters, states, events.
inline Regs inverter_103() {
  Regs b(50, 0);
  b[0] = 1234, b[1] = 412, b[2] = 411, b[3] = 411, b[4] = static_cast<std::uint16_t>(-2);
  b[5] = 4001, b[6] = 4002, b[7] = 4003, b[8] = 2301, b[9] = 2302, b[10] = 2303;
  b[11] = static_cast<std::uint16_t>(-1);
  b[12] = 2500, b[13] = static_cast<std::uint16_t>(-1);
  b[14] = 5000, b[15] = static_cast<std::uint16_t>(-2);
  b[16] = 2600, b[18] = static_cast<std::uint16_t>(-120);
  b[20] = 98;
  b[22] = 0x0001, b[23] = 0x86A0;  // 100000 Wh
  b[25] = 650, b[26] = static_cast<std::uint16_t>(-2);
  b[27] = 3900, b[28] = static_cast<std::uint16_t>(-1);
  b[29] = 2540;
  b[31] = 412, b[32] = 0x8000, b[35] = static_cast<std::uint16_t>(-1);
  b[36] = 4, b[37] = 0xFFFF;
  b[39] = 0x0080;
  return b;
}

inline Regs nameplate_120() {
  Regs b(26, 0);
  b[0] = 4, b[1] = 5000, b[3] = 5000;
  return b;
}

inline Regs mppt_160() {
  Regs b(48, 0);
  b[0] = static_cast<std::uint16_t>(-2), b[1] = static_cast<std::uint16_t>(-1), b[6] = 2;
  put_text(b, 9, "Ost");
  b[17] = 812, b[18] = 4120, b[19] = 3345;
  b[37] = 790, b[38] = 4010, b[39] = 3168;
  return b;
}

inline Regs meter_203() {
  Regs b(105, 0);
  b[0] = 123, b[4] = static_cast<std::uint16_t>(-1);
  b[6] = 2301, b[7] = 2302, b[8] = 2303, b[13] = static_cast<std::uint16_t>(-1);
  b[14] = 5001, b[15] = static_cast<std::uint16_t>(-2);
  b[16] = static_cast<std::uint16_t>(-1500), b[17] = static_cast<std::uint16_t>(-500);
  b[18] = static_cast<std::uint16_t>(-500), b[19] = static_cast<std::uint16_t>(-500);
  b[31] = 99;
  b[37] = 12345, b[45] = 54321;
  return b;
}

// The storage model block of the inverter: capacity, limits, state of charge and scale factors.
inline Regs storage_124() {
  qlm_test::Regs b(24, 0);
  b[0] = 10240;                                  // WChaMax, SF at 16 = 0
  b[5] = 1000, b[19] = static_cast<std::uint16_t>(-2);  // MinRsvPct 10 %
  b[6] = 5530, b[20] = static_cast<std::uint16_t>(-2);  // ChaState 55.3 %
  b[10] = 10000, b[11] = 10000, b[23] = static_cast<std::uint16_t>(-2);  // OutWRte, InWRte 100 %
  b[13] = 900;                                   // revert time
  b[15] = 1;                                     // grid charging allowed
  return b;
}

// An inverter: common model, 103, 120, 124 and 160 with two strings.
inline SunSpecChain inverter_chain() {
  SunSpecChain c;
  c.model(1, common_block("Heliox Energie", "HX-10", "2.4.1", "HX10-0042"));
  c.model(103, inverter_103());
  c.model(120, nameplate_120());
  c.model(124, Regs(24, 0));
  c.model(160, mppt_160());
  c.end();
  return c;
}

// A three-phase meter: common model and 203.
inline SunSpecChain meter_chain() {
  SunSpecChain c;
  Regs common = common_block("Zaehlwerk AG", "ZW-3", "1.0", "Z-7");
  common.resize(65);
  c.model(1, common);
  c.model(203, meter_203());
  c.end();
  return c;
}

}  // namespace qlm_test
