/*
 * Checks how a device configuration is read from JSON and written again. Accepted texts go through
 * read and write and are compared with one fixed form, which shows defaults, key order and dropped
 * keys at once. Refused texts are judged by the path in the error, which names the field at fault.
 */
#include "qlm_devices/device_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qlm_devices::DeviceConfig;

TEST(DeviceConfig, ReadsDefaultsAndWritesItsOwnForm) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Port 0 is a value and is written back, unlike a missing or null port, which leaves the key
  // out. `port` comes last in the written form.
  const Case cases[] = {
      // Only the required keys: no control, no port; written back without `port`.
      {R"({"id":"wr","template":"fronius_gen24","host":"192.168.1.20"})",
       R"({"id":"wr","template":"fronius_gen24","host":"192.168.1.20","allow_control":false})"},
      // A null port is no port; unknown keys are skipped; keys may come in any order.
      {R"({"port":null,"extra":[1],"host":"h","template":"t","id":"a","allow_control":true})",
       R"({"id":"a","template":"t","host":"h","allow_control":true})"},
      {R"({"id":"a","template":"t","host":"h","port":1502})",
       R"({"id":"a","template":"t","host":"h","allow_control":false,"port":1502})"},
      {R"({"id":"a","template":"t","host":"h","port":0})",
       R"({"id":"a","template":"t","host":"h","allow_control":false,"port":0})"},
  };
  for (const auto& c : cases) {
    const auto d = qlm_core::json::read<DeviceConfig>(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().to_string();
    EXPECT_EQ(qlm_core::json::write(*d), c.written) << c.text;
  }
  // Looks at the fields directly, since a round trip alone would not show that the key `template`
  // ends up in template_id.
  const auto d = qlm_core::json::read<DeviceConfig>(R"({"id":"wr","template":"t","host":"h"})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->allow_control);
  EXPECT_FALSE(d->port.has_value());
  EXPECT_EQ(d->template_id, "t");
}

TEST(DeviceConfig, WrongTypesAndMissingKeysFailWithTheFieldPath) {
  struct Case {
    const char* text;
    const char* path;
  };
  // 70000 and -1 lie outside 16 bits, and 502.5 is not rounded. Null is refused for allow_control
  // although it is accepted for a port. A repeated key fails instead of the last one winning. A
  // missing key has an empty path, as the error belongs to the object around it.
  const Case cases[] = {
      {R"({"id":"a","template":"t","host":"h","port":70000})", "port"},
      {R"({"id":"a","template":"t","host":"h","port":-1})", "port"},
      {R"({"id":"a","template":"t","host":"h","port":502.5})", "port"},
      {R"({"id":"a","template":"t","host":"h","allow_control":"true"})", "allow_control"},
      {R"({"id":"a","template":"t","host":"h","allow_control":null})", "allow_control"},
      {R"({"id":"a","template":"t","host":"h","id":"b"})", "id"},
      {R"({"id":"a","host":"h"})", ""},
      {R"({"id":"a","template":7,"host":"h"})", "template"},
  };
  for (const auto& c : cases) {
    const auto d = qlm_core::json::read<DeviceConfig>(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().path, c.path) << c.text << ": " << d.error().to_string();
  }
  // With the path empty, the message has to name the missing key. The loop has already shown that
  // this text fails, so error() may be called directly.
  EXPECT_NE(qlm_core::json::read<DeviceConfig>(R"({"id":"a","host":"h"})").error().message.find("template"), std::string::npos);
}

}  // namespace
