// The typed JSON reader and writer against a plain parse and dump of the same text: a
// configuration-like document of about 200 KB (devices, KNX mappings, Modbus bridge devices
// with their registers, energy parameters) read into its records and written back pretty.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qlm_core/json.hpp"

namespace json = qlm_core::json;

namespace {

// Builds one large Config in memory, writes it to text once, and times several ways of turning
// that text back into data. Each struct lists its JSON keys in json_record and each enum lists its
// words in json_enum, so reading or writing a Config works down through the nested records from
// the outermost one. document() holds the shared text, and each benchmark fetches it before its
// timed loop, so building it is not measured. The same input and byte count in each case keep the
// throughput figures comparable.
enum class Dir { send, receive, both };
constexpr auto json_enum(std::type_identity<Dir>) {
  return json::words<Dir>({{Dir::send, "send"}, {Dir::receive, "receive"}, {Dir::both, "both"}});
}
enum class RegKind { holding, input, coil, discrete };
// The type_identity argument carries only a type, so no RegKind value is needed to reach the
// table. It also lets argument-dependent lookup find this overload, which must therefore stay in
// the same namespace as the enum.
constexpr auto json_enum(std::type_identity<RegKind>) {
  return json::words<RegKind>(
      {{RegKind::holding, "holding"}, {RegKind::input, "input"}, {RegKind::coil, "coil"}, {RegKind::discrete, "discrete"}});
}

// document() fills this by position, so the order of the members counts: id, template_id and host
// are all strings, and swapping two would still compile.
struct Device {
  std::string id, template_id, host;
  bool allow_control = false;
  std::optional<std::uint16_t> port;
  static constexpr auto json_record() {
    using namespace json;
    // The key is "template", a reserved word in C++, hence the different member name.
    return record("Device", field("id", &Device::id, required), field("template", &Device::template_id, required),
                  field("host", &Device::host, required), field("allow_control", &Device::allow_control),
                  field("port", &Device::port));
  }
};

// Also filled by position in document(); four strings in a row make a changed member order easy to
// miss.
struct Mapping {
  std::string id, datapoint, ga, dpt;
  Dir dir = Dir::send;
  double factor = 1.0;
  bool on_change = true;
  std::uint32_t min_interval_s = 10;
  static constexpr auto json_record() {
    using namespace json;
    return record("Mapping", field("id", &Mapping::id, required), field("datapoint", &Mapping::datapoint),
                  field("ga", &Mapping::ga), field("dpt", &Mapping::dpt), field("direction", &Mapping::dir),
                  field("factor", &Mapping::factor), field("send_on_change", &Mapping::on_change),
                  field("min_interval_s", &Mapping::min_interval_s));
  }
};

struct Register {
  std::uint16_t address = 0;
  RegKind kind = RegKind::holding;
  std::string type = "u16", name, unit;
  double scale = 1.0;
  static constexpr auto json_record() {
    using namespace json;
    return record("Register", field("address", &Register::address, required), field("kind", &Register::kind),
                  field("type", &Register::type), field("name", &Register::name), field("unit", &Register::unit),
                  field("scale", &Register::scale));
  }
};

// The registers come last, so document() can give the plain values by position with an empty list
// and append the registers afterwards.
struct BridgeDevice {
  std::string id, name, host;
  std::uint16_t port = 502;
  std::uint8_t unit = 1;
  std::vector<Register> registers;
  static constexpr auto json_record() {
    using namespace json;
    return record("BridgeDevice", field("id", &BridgeDevice::id, required), field("name", &BridgeDevice::name),
                  field("host", &BridgeDevice::host), field("port", &BridgeDevice::port),
                  field("unit", &BridgeDevice::unit), field("registers", &BridgeDevice::registers));
  }
};

// document() leaves these at their initialisers, so changing a default here also changes the
// benchmark's input text.
struct Params {
  double soc = 90, hyst = 5, rest_w = 500, max_a = 0, fast_a = 16, min1 = 1380, max1 = 3680, min3 = 4140,
         max3 = 11000, start_s = 120, stop_s = 300;
  bool customer_fast = true, phase_switching = true;
  static constexpr auto json_record() {
    using namespace json;
    // Keys are tied to members by pointer, not by position, so the order here may differ from the
    // declaration: max1 goes with max_1ph_w, min3 with min_3ph_w.
    return record("Params", array_form, field("battery_release_soc", &Params::soc),
                  field("battery_release_hyst", &Params::hyst), field("battery_rest_w", &Params::rest_w),
                  field("max_current_a", &Params::max_a), field("fast_current_a", &Params::fast_a),
                  field("customer_fast", &Params::customer_fast), field("phase_switching", &Params::phase_switching),
                  field("min_1ph_w", &Params::min1), field("max_1ph_w", &Params::max1),
                  field("min_3ph_w", &Params::min3), field("max_3ph_w", &Params::max3),
                  field("start_delay_s", &Params::start_s), field("stop_delay_s", &Params::stop_s));
  }
};

struct Config {
  std::vector<Device> devices;
  bool allow_send = false;
  std::vector<Mapping> mappings;
  std::vector<BridgeDevice> bridge;
  Params params;
  std::optional<std::string> name;
  std::vector<std::string> scan_ranges;
  std::string country = "AT";
  static constexpr auto json_record() {
    using namespace json;
    return record("Config", field("devices", &Config::devices), field("allow_send", &Config::allow_send),
                  field("mappings", &Config::mappings), field("bridge", &Config::bridge),
                  field("params", &Config::params), field("name", &Config::name),
                  field("scan_ranges", &Config::scan_ranges), field("country", &Config::country));
  }
};

const std::string& document() {
  // A function-local static: the lambda runs on the first call only, and later calls return a
  // reference to the same string, valid until the program ends.
  static const std::string text = [] {
    Config c;
    c.name = "Einfamilienhaus Süd";
    c.scan_ranges = {"192.168.1.0/24", "10.0.0.0/24"};
    // Device 0 may be controlled and has no port, device 1 has port 1502 without control, device 3
    // has both, so the optional occurs both set and empty.
    for (int i = 0; i < 40; ++i)
      c.devices.push_back({"dev" + std::to_string(i), "sunspec_inverter", "192.168.1." + std::to_string(10 + i),
                           i % 3 == 0, i % 2 ? std::optional<std::uint16_t>(1502) : std::nullopt});
    // For i = 299 this gives m299 on dev19.pv_power, address 11/3/43, Dir::both, factor 0.3, no
    // send on change and 59 s. The cast relies on Dir having exactly the values 0 to 2.
    for (int i = 0; i < 300; ++i)
      c.mappings.push_back({"m" + std::to_string(i), "dev" + std::to_string(i % 40) + ".pv_power",
                            std::to_string(i % 32) + "/" + std::to_string(i % 8) + "/" + std::to_string(i % 256),
                            "9.024", static_cast<Dir>(i % 3), 0.001 * (i + 1), i % 2 == 0,
                            static_cast<std::uint32_t>(i % 60)});
    for (int d = 0; d < 12; ++d) {
      BridgeDevice b{"br" + std::to_string(d), "Wärmepumpe " + std::to_string(d), "192.168.2." + std::to_string(d),
                     502, static_cast<std::uint8_t>(d + 1), {}};
      // 60 registers on each of 12 devices make 720 records, the largest group in the document. r
      // % 4 must stay within RegKind's four values.
      for (int r = 0; r < 60; ++r)
        b.registers.push_back({static_cast<std::uint16_t>(40000 + r), static_cast<RegKind>(r % 4), "i32",
                               "Vorlauftemperatur " + std::to_string(r), "°C", 0.1 * (r % 7 + 1)});
      // Moved, so that the 60 registers and their strings are not copied.
      c.bridge.push_back(std::move(b));
    }
    return json::write_pretty(c);
  }();
  return text;
}

void BM_TypedReadWrite(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto c = json::read<Config>(text);
    if (!c) state.SkipWithError(c.error().to_string().c_str());
    // Handing over the written string keeps the compiler from dropping the work; its allocation
    // and release count towards the iteration.
    benchmark::DoNotOptimize(json::write_pretty(*c));
  }
  // Counts the input text only, not the text written back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_kb"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(BM_TypedReadWrite)->Unit(benchmark::kMicrosecond);

void BM_PlainParseDump(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    // The indent of 2 makes dump produce multi-line output too; nlohmann's default object type
    // sorts its keys, so their order differs from the records' field order.
    benchmark::DoNotOptimize(v.dump(2));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParseDump)->Unit(benchmark::kMicrosecond);

// Reading without writing; the gap to BM_TypedReadWrite approximates the cost of write_pretty.
void BM_TypedRead(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(json::read<Config>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMicrosecond);

void BM_PlainParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMicrosecond);

// Takes no record type, so it sits between BM_PlainParse and BM_TypedRead as a comparison: the
// same text, without filling a Config.
void BM_FreeParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FreeParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
