/*
 * Reads an XML property list into a JSON value and checks that malformed ones are refused with a
 * common message prefix.
 */
#include "qlm_core/plist.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Plist, ReadsTheXmlForm) {
  const auto r = qlm_core::plist::read_xml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleShortVersionString</key>
	<string>0.40.0</string>
	<!-- a comment -->
	<key>Args</key>
	<array><string>a &amp; b &#x263A;</string><string/></array>
	<key>KeepAlive</key>
	<true/>
	<key>ThrottleInterval</key>
	<integer>5</integer>
	<key>Env</key>
	<dict/>
</dict>
</plist>
)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["CFBundleShortVersionString"], "0.40.0");
  // Named and numeric character references are decoded, and a self-closed string is an empty
  // string, not null.
  EXPECT_EQ((*r)["Args"], nlohmann::json::array({"a & b ☺", ""}));
  EXPECT_EQ((*r)["KeepAlive"], true);
  EXPECT_EQ((*r)["ThrottleInterval"], 5);
  EXPECT_TRUE((*r)["Env"].is_object());
}

TEST(Plist, RefusesBrokenDocuments) {
  // In order: no text, no plist element, a key without a value, an unclosed string, an integer
  // without digits, an unknown entity, and text after the end.
  for (const char* bad : {"", "<dict></dict>", "<plist><dict><key>a</key></dict></plist>",
                          "<plist><string>x</plist>", "<plist><integer>x</integer></plist>",
                          "<plist><string>&bogus;</string></plist>", "<plist><string>x</string></plist>tail"}) {
    const auto r = qlm_core::plist::read_xml(bad);
    EXPECT_FALSE(r) << bad;
    // The check above does not end the test, so the error is read only if there is one.
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("Eigenschaftsliste nicht lesbar: ")) << r.error();
    }
  }
}

}  // namespace
