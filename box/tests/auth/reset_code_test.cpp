/*
 * Follows a reset code from its text to the verdict. A code is "QLR1-", a base64url payload, a
 * point and a base64url signature; verify_reset_code() takes it with a box id, a date and a public
 * key and returns the payload's n or a message for the user. Issuer plays the signing side, so the
 * table can hold codes that are properly signed and yet expired, meant for another box or
 * unreadable inside. The last test covers local_today(), which supplies such a date from the
 * clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "auth/crypto.hpp"
#include "qlm_core/clock.hpp"
#include "qlm_core/localtime.hpp"
#include "auth/reset.hpp"
#include "auth/reset_key.hpp"

namespace {

using namespace qlm_box::auth;
using qlm_box::auth::test::Issuer;

constexpr const char* kBox = "BOX-00C0FFEE";
constexpr const char* kToday = "2026-12-16";
const std::string kNotCode = "Das ist kein Rücksetz-Code (er beginnt mit „QLR1-“).";
const std::string kIncomplete = "Der Rücksetz-Code ist unvollständig.";
const std::string kBroken = "Der Rücksetz-Code ist beschädigt.";
const std::string kInvalid = "Der Rücksetz-Code ist ungültig.";
const std::string kOtherBox = "Der Rücksetz-Code gehört zu einer anderen Box.";
const std::string kExpired = "Der Rücksetz-Code ist abgelaufen. Bitte bei BRENNICK einen neuen anfordern.";

// The signature covers exactly this text, so spacing and member order count. The array form in the
// table lists its values in the same order: v, box, until, n.
std::string payload_of(const std::string& box, const std::string& until, const std::string& n) {
  return R"({"v":1,"box":")" + box + R"(","until":")" + until + R"(","n":")" + n + R"("})";
}

// Puts `ins` after every fourth character of `s`.
std::string spread(const std::string& s, const std::string& ins) {
  std::string out;
  // Counting from 0, the insertion follows the indexes 3, 7, 11 and so on: "abcdef" with a blank
  // becomes "abcd ef". A length divisible by four also gets one at the end.
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (i % 4 == 3) out += ins;
  }
  return out;
}

TEST(ResetCode, VerificationTable) {
  const Issuer issuer;
  const auto payload = payload_of(kBox, kToday, "n-1");
  const auto p64 = b64url(payload);
  const auto s64 = b64url(issuer.sign(payload));
  // Replaces the first `from`, or the first character if there is none, so that the forbidden
  // character is certain to be in the text.
  const auto with = [](std::string s, char from, char to) {
    s[s.find(from) == std::string::npos ? 0 : s.find(from)] = to;
    return s;
  };
  std::string altered = payload;
  // Turns n-1 into m-1. The payload remains valid JSON, so only the signature can give the change
  // away.
  altered[altered.find("n-1")] = 'm';
  // An Ed25519 signature has 64 bytes. One byte less or more must be reported as a damaged code,
  // not as a wrong signature.
  const auto sig63 = issuer.sign(payload).substr(0, 63);
  const auto sig65 = issuer.sign(payload) + "x";

  struct Case {
    std::string what, code, result;
  };
  // From "signed, but no JSON" on, the signatures are right and the payload decides. The last day
  // counts as valid: with today at 2026-12-16 the plain row passes, and only the code until
  // 2026-12-15 has expired.
  const Case cases[] = {
      {"plain", "QLR1-" + p64 + "." + s64, "n-1"},
      {"blanks and tabs", " QLR1-" + spread(p64, " \t") + ".\t" + spread(s64, " ") + " ", "n-1"},
      {"line breaks", "QLR1-" + spread(p64, "\r\n") + ".\n" + spread(s64, "\n"), "n-1"},
      {"Unicode spaces", "QLR1-" + spread(p64, "\u00A0") + "." + spread(s64, "\u2009\u3000"), "n-1"},
      {"lower-case prefix", "qlr1-" + p64 + "." + s64, kNotCode},
      {"short", "QLR1", kNotCode},
      {"no point", "QLR1-" + p64 + s64, kIncomplete},
      {"padding", "QLR1-" + p64 + "." + s64 + "==", kBroken},
      {"plus", "QLR1-" + with(p64, '-', '+') + "." + s64, kBroken},
      {"slash", "QLR1-" + p64 + "." + with(s64, '_', '/'), kBroken},
      {"second point", "QLR1-" + p64 + "." + s64.substr(0, 40) + "." + s64.substr(40), kBroken},
      {"signature of 63 bytes", "QLR1-" + p64 + "." + b64url(sig63), kBroken},
      {"signature of 65 bytes", "QLR1-" + p64 + "." + b64url(sig65), kBroken},
      {"payload changed", "QLR1-" + b64url(altered) + "." + s64, kInvalid},
      {"signed, but no JSON", issuer.code("kein JSON"), kBroken},
      {"signed, a member missing", issuer.code(R"({"v":1,"box":"BOX-00C0FFEE","until":"2026-12-16"})"), kBroken},
      {"signed, text after the object", issuer.code(payload + " x"), kBroken},
      {"array form", issuer.code(R"([1,"BOX-00C0FFEE","2026-12-16","n-arr"])"), "n-arr"},
      {"box id in lower case", issuer.code("box-00c0ffee", kToday, "n-2"), "n-2"},
      {"another box", issuer.code("BOX-00C0FFEF", kToday, "n-3"), kOtherBox},
      {"valid through tomorrow", issuer.code(kBox, "2026-12-17", "n-4"), "n-4"},
      {"yesterday's", issuer.code(kBox, "2026-12-15", "n-5"), kExpired},
  };
  for (const auto& c : cases) {
    const auto r = verify_reset_code(c.code, kBox, kToday, issuer.public_key());
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.what;
  }
}

TEST(ResetCode, KeyThatIsNoCurvePoint) {
  const Issuer issuer;
  const auto code = issuer.code(kBox, kToday, "n-1");
  // y = 2 has no x on the curve; y = p (all ones but the sign bit, minus 18) is out of range.
  ResetKey off_curve{};
  off_curve[0] = 2;
  ResetKey too_large{};
  too_large.fill(0xFF);
  // The key is stored with its lowest byte first. p = 2^255 - 19 therefore begins with 0xED (0xFF
  // minus 18) and ends with 0x7F, as the top bit of the last byte holds the sign of x.
  too_large[0] = 0xED;
  too_large[31] = 0x7F;
  for (const auto& key : {off_curve, too_large}) {
    const auto r = verify_reset_code(code, kBox, kToday, key);
    ASSERT_FALSE(r);
    // An unusable key gets a message of its own, so that the user's code is not blamed for it.
    EXPECT_EQ(r.error(), "Interner Fehler: öffentlicher Schlüssel ungültig.");
  }
  // The key this build trusts is a point; the test issuer's codes do not fit it.
  EXPECT_EQ(verify_reset_code(code, kBox, kToday, builtin_reset_key()).error(), kInvalid);
}

// RFC 8032, 7.1, tests 1 to 3: key, message and signature through the same verification.
TEST(ResetCode, Rfc8032Vectors) {
  struct Vector {
    const char* key;
    std::string message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "\xaf\x82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const auto key = ed25519_key_from_hex(v.key);
    // A signature is twice as long as a key, so its 128 hex digits go through the key reader in
    // two halves of 64.
    const auto sig = ed25519_key_from_hex(std::string(v.signature).substr(0, 64));
    const auto sig2 = ed25519_key_from_hex(std::string(v.signature).substr(64));
    ASSERT_TRUE(key && sig && sig2);
    const std::string signature = std::string(sig->begin(), sig->end()) + std::string(sig2->begin(), sig2->end());
    // The message is no reset code: the verification passes and the reading of it fails.
    const auto good = verify_reset_code("QLR1-" + b64url(v.message) + "." + b64url(signature), kBox, kToday, *key);
    EXPECT_EQ(good.error(), kBroken) << v.key;
    std::string wrong = signature;
    // One flipped bit is enough. The answer changes from damaged to invalid, which shows that the
    // signature is judged before the payload is read.
    wrong[0] ^= 1;
    const auto bad = verify_reset_code("QLR1-" + b64url(v.message) + "." + b64url(wrong), kBox, kToday, *key);
    EXPECT_EQ(bad.error(), kInvalid) << v.key;
  }
}

// The day a code is checked against is the box's local day, not the UTC one.
TEST(ResetCode, TodayIsTheLocalDate) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv(), which may overwrite what the pointer refers to. Afterwards
  // the pointer only tells whether TZ was set, since an empty TZ is not the same as none.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // from_local() converts in the current zone, so TZ must be set first. Berlin is one hour ahead
  // of UTC in December, and a UTC date would be wrong for the first hour of each day.
  qlm_core::set_fake_now_ms(qlm_core::from_local(2026, 12, 16, 23, 59));
  EXPECT_EQ(local_today(), "2026-12-16");
  qlm_core::set_fake_now_ms(qlm_core::from_local(2026, 12, 17, 0, 30));  // still the 16th in UTC
  EXPECT_EQ(local_today(), "2026-12-17");
  qlm_core::clear_fake_now_ms();
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
