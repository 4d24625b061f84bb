#pragma once
// Device templates: one family of devices described in YAML. How a search recognises it, its
// named connections, the live values (datapoints) read from it, its commissioning checks, its
// writable controls and its battery control. Templates are plain values, read once at start and
// never changed afterwards.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_devices {

// Encoding of a Modbus value in holding registers; 32-bit values high word first.
enum class RegType { uint16, int16, uint32, int32, acc32 };

std::string_view reg_type_word(RegType t);
std::optional<RegType> reg_type_from_word(std::string_view word);
// Number of 16-bit registers a value of this type takes.
std::uint16_t reg_count(RegType t);

struct Probe {
  std::uint8_t unit = 1;
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  // The registers, read as text, must begin with this.
  std::string ascii;
};

// How a search recognises the device; all parts absent means it is never recognised.
struct Matcher {
  std::optional<std::string> sunspec_manufacturer;
  std::optional<std::string> sunspec_model_contains;
  std::optional<Probe> probe;
};

struct Connection {
  // HTTP JSON reads on this port of the device's host; a device's own port never replaces it.
  struct Http {
    std::uint16_t port = 0;
  };
  // Modbus TCP; the device's configured port, when set, replaces this one.
  struct Modbus {
    std::uint16_t port = 0;
  };
  std::variant<Http, Modbus> kind;

  bool is_http() const { return std::holds_alternative<Http>(kind); }
  bool is_modbus() const { return std::holds_alternative<Modbus>(kind); }
  std::uint16_t port() const;
};

// Where a datapoint's value comes from, or where a control is written.
struct Source {
  // A number in the JSON reply of an HTTP GET over an http connection.
  struct Json {
    std::string conn;
    std::string path;
    std::string json;  // dotted path of object keys into the reply
    std::optional<double> scale;
  };
  // A point of a SunSpec model over a modbus connection; offsets count from the model's first
  // data register (after the two-register header).
  struct Sunspec {
    std::string conn;
    std::uint8_t unit = 0;
    std::uint16_t model = 0;
    std::uint64_t offset = 0;
    RegType type = RegType::uint16;
    std::optional<std::uint64_t> sf_offset;  // signed 16-bit power of ten
  };
  // A plain holding register (zero-based protocol address) over a modbus connection.
  struct Register {
    std::string conn;
    std::uint8_t unit = 0;
    std::uint16_t address = 0;
    RegType type = RegType::uint16;
    std::optional<double> scale;
  };
  std::variant<Json, Sunspec, Register> form;

  const std::string& conn() const;
};

struct DatapointDef {
  std::string id;
  std::string name;
  std::string unit;
  Source source;
  // Value-to-text table; keys are whole numbers written in decimal.
  std::map<std::string, std::string> labels;
};

// The label of a value: a JSON number cut toward zero to a whole number, written in decimal and
// looked up in the table. Null and anything that is not a number have no label.
std::optional<std::string> value_label(const std::map<std::string, std::string>& labels,
                                       const nlohmann::json& value);

// Precondition of a control write: the device's datapoint must have a fresh numeric value equal
// to `value`; otherwise `text` is reported.
struct Requirement {
  std::string datapoint;
  double value = 0;
  std::string text;
};

// A writable set-point, such as a wallbox power limit.
struct ControlDef {
  std::string id;
  std::string name;
  std::string unit;
  Source target;  // only a Source::Register can be written
  double min = 0;
  double max = 0;
  std::uint64_t refresh_s = 30;
  double release = 0;
  std::optional<std::string> release_datapoint;
  std::optional<Requirement> requirement;  // YAML key "requires"
  std::optional<double> zero_below;        // in register units
};

// Battery control of an inverter through the SunSpec storage model.
struct StorageDef {
  std::string conn;
  std::uint8_t unit = 0;
  std::uint16_t model = 124;
  std::uint16_t revert_s = 900;
  std::optional<std::string> grid_charge_datapoint;
};

struct CheckTest {
  struct ConnOk {
    std::string conn;
  };
  struct DatapointsOk {
    std::vector<std::string> datapoints;
  };
  struct DatapointEquals {
    std::string datapoint;
    double value = 0;
    std::string warn_text;
  };
  struct NotYet {};
  struct ControlAllowed {};
  struct StorageFree {
    std::string mode;
    std::string charge_rate;
    std::string discharge_rate;
    std::string warn_text;
  };
  std::variant<ConnOk, DatapointsOk, DatapointEquals, NotYet, ControlAllowed, StorageFree> kind;
};

// One step an installer goes through to bring the device into service.
struct Check {
  std::string id;
  std::string label;
  std::optional<std::string> ok_text;
  std::optional<std::string> pending_text;
  CheckTest test;
  std::vector<std::string> guide;
  bool unless_control = false;
};

enum class CheckState { ok, warn, fail, pending };

std::string_view check_state_word(CheckState s);

// The outcome of evaluating one check.
struct CheckResult {
  std::string id;
  std::string label;
  CheckState state = CheckState::pending;
  std::string text;
  std::vector<std::string> guide;  // the check's guide when not ok, else empty

  // {"id", "label", "state", "text", "guide"} in this order.
  nlohmann::ordered_json to_json() const;
};

struct Template {
  std::string id;
  std::string name;
  std::string manufacturer;
  std::string category;  // "inverter" and "wallbox" are acted on
  Matcher match;
  std::map<std::string, Connection> connections;  // sorted by name
  std::vector<DatapointDef> datapoints;           // read in this order
  std::vector<Check> checks;
  std::vector<ControlDef> controls;
  std::optional<StorageDef> storage;

  const Connection* connection(std::string_view name) const;
  const ControlDef* control(std::string_view id) const;
};

// Reads one template from YAML text holding exactly one document. The error is a German message
// that names the place in the YAML (key path, line and column).
std::expected<Template, std::string> read_template(std::string_view yaml);

// The first template with exactly this id, or null.
const Template* find_template(const std::vector<Template>& templates, std::string_view id);

}  // namespace qlm_devices
