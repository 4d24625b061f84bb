// "qlm-box sunspec <IP>" and "qlm-box version" run as the real program; the devices are Modbus
// TCP servers on port 502 of loopback addresses of this suite's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlm_core/runtime.hpp"
#include "qlm_modbus/sunspec.hpp"
#include "qlm_test/sunspec_image.hpp"
#include "qlm_test/support.hpp"

namespace {

// Starts the built box program once per call and compares its exit status, standard output and
// standard error with exact texts. `run` does the starting and returns the three results as a
// `Run`. The SunSpec tests first set up a Modbus peer on port 502, since the command takes an
// address but no port, and each peer must outlive the run that reads it.
struct Run {
  int status;
  std::string out, err;
};

Run run(std::vector<std::string> args) {
  qlm_test::TempDir dir;
  const auto err = dir / "stderr";
  // After -c and the script, sh takes the next word as $0 and the rest as "$@", so the box's path
  // must come first. exec replaces the shell, so the exit status is the program's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$QLM_TEST_STDERR\"",
                                   QLM_BINARY_DIR "/box/qlm-box"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The file's path travels in the environment, so it needs no quoting inside the script.
  qlm_test::Process p(argv, {"QLM_TEST_STDERR=" + err.string()});
  // Standard error is read only after the program has ended, when the file is complete.
  const int status = p.wait(20000);
  return {status, p.output(), qlm_test::read_text(err)};
}

// The same text is expected whether the device answers with exceptions or refuses the connection.
const std::string kNoSunSpec =
    "Error: Kein SunSpec unter Unit-ID 1 gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht vorhanden)\n";

}  // namespace

TEST(SunSpecCommand, PrintsTheWalkIndented) {
  qlm_test::SunSpecChain chain;
  // Only 16 registers, so the block ends after the manufacturer, and that is the one point
  // printed.
  qlm_test::Regs common(16, 0);
  qlm_test::put_text(common, 0, "Heliox");
  chain.model(1, common);
  // The value at offset 1 is scaled by the register after it: 5000 × 10^0 = 5000.0.
  chain.model(120, {0, 5000, 0});
  // This short block yields no points, and the output then has no "points" key at all.
  chain.model(124, {0, 0});
  chain.end();
  qlm_test::ModbusPeer peer({{"units", {{"1", qlm_test::holding_at(40000, chain.regs())}}}}, "127.0.0.161", 502);

  const auto r = run({"sunspec", "127.0.0.161"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each address follows from the lengths: the marker takes 2 registers, so model 1 starts at
  // 40002. Its header of 2 and its 16 registers lead to 40020, and 2 + 3 more to 40025.
  EXPECT_EQ(r.out, R"({
  "base": 40000,
  "models": [
    {
      "addr": 40002,
      "id": 1,
      "len": 16,
      "name": "Gerätedaten",
      "points": [
        {
          "key": "Hersteller",
          "off": 0,
          "sf": null,
          "type": "string",
          "unit": "",
          "value": "Heliox"
        }
      ]
    },
    {
      "addr": 40020,
      "id": 120,
      "len": 3,
      "name": "Typenschild",
      "points": [
        {
          "key": "Nennleistung",
          "off": 1,
          "sf": 0,
          "type": "uint16",
          "unit": "W",
          "value": 5000.0
        }
      ]
    },
    {
      "addr": 40025,
      "id": 124,
      "len": 2,
      "name": "Speicher"
    }
  ],
  "unit": 1
}
)");
}

TEST(SunSpecCommand, PrintsTheInverterChain) {
  qlm_test::ModbusPeer peer({{"units", {{"1", qlm_test::holding_at(40000, qlm_test::inverter_chain().regs())}}}},
                            "127.0.0.162", 502);
  // A surplus argument changes nothing in the output.
  const auto r = run({"sunspec", "127.0.0.162", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected document comes from calling the library on the same peer, so this test checks the
  // command's printing, not the decoded values.
  const auto doc = qlm_core::block_on(qlm_modbus::sunspec("127.0.0.162", 502, 1));
  ASSERT_TRUE(doc) << doc.error();
  // Without this count, two equally short documents would still compare as equal.
  EXPECT_EQ((*doc)["models"].size(), 5u);
  EXPECT_EQ(r.out, doc->dump(2) + "\n");
}

TEST(SunSpecCommand, Errors) {
  // Unit 1 answers, but with exceptions at every base; unit 2 holds the marker.
  qlm_test::ModbusPeer peer({{"units",
                              {{"1", qlm_test::holding_at(100, {1, 2})},
                               {"2", qlm_test::holding_at(40000, qlm_test::SunSpecChain().end().regs())}}}},
                            "127.0.0.163", 502);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"sunspec"}, "Error: IP-Adresse fehlt: qlm-box sunspec <IP>\n"},
      {{"sunspec", "127.0.0.163"}, kNoSunSpec},
      {{"sunspec", "127.0.0.164"}, kNoSunSpec},  // nobody there: connection refused
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(VersionCommand, PrintsTheVersion) {
  for (const char* arg : {"version", "--version"}) {
    const auto r = run({arg});
    EXPECT_EQ(r.status, 0);
    // The literals are joined at compile time, so QLM_VERSION must be a string literal and the
    // same one the box was built with.
    EXPECT_EQ(r.out, "qlm-box " QLM_VERSION "\n");
  }
}

TEST(CommandLine, UnknownCommandsFail) {
  // Commands are matched by exact case: "Start" fails although "start" exists, and the message
  // repeats the word as typed.
  for (const char* word : {"Start", "START", "hilfe"}) {
    const auto r = run({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, std::string("Error: Unbekannter Befehl „") + word +
                         "“. Möglich: start, suchen [IP …], sunspec <IP>, version\n");
    EXPECT_EQ(r.out, "");
  }
}
