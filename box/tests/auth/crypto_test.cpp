/*
 * Holds the login layer's cryptographic helpers to fixed results. Key derivation and HMAC are
 * compared with known vectors, base64url with exact texts in both directions and with inputs it
 * must refuse. The password check is then tested on top of derivation and encoding, so a failure
 * in the earlier tests explains one there. The tests share no state.
 */
#include "auth/crypto.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace qlm_box::auth;

// Reads two digits at a time, so "0b0c" gives the bytes 0x0b and 0x0c. An odd last digit is
// dropped, and a pair that does not start as a number makes std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15; a signed 0xaa would shift to a
  // negative index.
  for (const unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(AuthCrypto, Pbkdf2HmacSha256StandardVectors) {
  struct Case {
    std::string password, salt;
    std::uint32_t iterations;
    std::string key;
  };
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      // RFC 7914, the first 32 of its 64 bytes (one block).
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(derive(c.password, c.salt, c.iterations)), c.key) << c.password;
  // An iteration count of 0 is treated as 1.
  EXPECT_EQ(derive("password", "salt", 0), derive("password", "salt", 1));
  EXPECT_EQ(derive("", "", 1).size(), 32u);  // empty password and salt are valid input
}

TEST(AuthCrypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // SHA-256 works in blocks of 64 bytes. The 131-byte keys are longer than that and take the path
  // where HMAC hashes the key first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const auto sig = sign(c.key, c.data);
    // A signature is the base64url text of 32 bytes: ten groups of three give 40 characters, the
    // remaining two bytes give 3 more.
    EXPECT_EQ(sig.size(), 43u);
    // A signature that fails to decode becomes empty text and shows up as a mismatch.
    EXPECT_EQ(hex(b64url_decode(sig).value_or("")), c.mac) << c.data;
  }
}

// Decoding accepts one spelling per byte string. "Zg" is "f", whose last character has four unused
// low bits, all zero; "Zh" sets one of them and is refused.
TEST(AuthCrypto, Base64UrlWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The last row splits into the six-bit values 62, 63, 62, 63, the two places where the URL
  // alphabet differs from the standard one.
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                        {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64url(c.bytes), c.text);
    EXPECT_EQ(b64url_decode(c.text), c.bytes) << c.text;
  }
  // Padding, the standard alphabet, stray characters, impossible lengths, stray low bits.
  for (const std::string bad : {"Zg==", "Zm8=", "+/+/", "Zm 9v", "Z", "Zh", "Zm9"})
    EXPECT_FALSE(b64url_decode(bad)) << bad;
}

TEST(AuthCrypto, CheckUsesTheStoredIterationsAndRefusesBadEncodings) {
  const std::string salt = "0123456789abcdef";
  const auto hash60k = b64url(derive("geheim12", salt, 60000));
  EXPECT_TRUE(check("geheim12", b64url(salt), hash60k, 60000));
  EXPECT_FALSE(check("geheim13", b64url(salt), hash60k, 60000));
  // The count goes into the derived key, so the right password fails under another count.
  EXPECT_FALSE(check("geheim12", b64url(salt), hash60k, 120000));
  // A padded salt decodes as invalid: only the key over the empty salt matches then.
  const auto empty_salt_hash = b64url(derive("x", "", 3));
  EXPECT_TRUE(check("x", "Zg==", empty_salt_hash, 3));
  // "Zg==" would be "f" if padding were tolerated; this line shows that it is not read that way.
  EXPECT_FALSE(check("x", "Zg==", b64url(derive("x", "f", 3)), 3));
  // A hash that is no base64url matches no password, the empty one included.
  EXPECT_FALSE(check("", "", "not base64!", 1));
  // Empty text does decode, but to zero bytes, which cannot equal a key of 32.
  EXPECT_FALSE(check("", "", "", 1));
}

TEST(AuthCrypto, EqAndRandom) {
  EXPECT_TRUE(eq("", ""));
  EXPECT_TRUE(eq("abc", "abc"));
  EXPECT_FALSE(eq("abc", "abd"));
  EXPECT_FALSE(eq("abc", "abcd"));
  // The explicit length keeps the zero byte inside the strings; the comparison must go past it to
  // see the difference.
  EXPECT_FALSE(eq(std::string("a\0b", 3), std::string("a\0c", 3)));
  const auto a = random(600);  // more than one piece of 256
  EXPECT_EQ(a.size(), 600u);
  // Two draws of 600 random bytes coincide with negligible probability.
  EXPECT_NE(a, random(600));
}

}  // namespace
