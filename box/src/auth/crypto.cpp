/*
 * Wraps OpenSSL for password credentials, signed texts and Ed25519 keys, and does its own
 * base64url. check decodes the stored texts, derives a key with derive and compares through eq;
 * sign turns its MAC into text with b64url. random, derive and sign throw with the text from
 * openssl_error when OpenSSL fails, while decoding and key parsing answer malformed input with
 * none. The functions keep no state of their own between calls.
 */
#include "auth/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "qlm_core/text.hpp"

namespace qlm_box::auth {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Takes the oldest entry off OpenSSL's per-thread error queue, so it must run on the thread where
// the call failed; an empty queue gives the fixed text.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unbekannter Fehler";
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

// OpenSSL wants a valid pointer even for empty input.
const unsigned char* bytes_of(std::string_view s) {
  static const unsigned char kNone = 0;
  return s.empty() ? &kNone : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string b64url(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 1 byte takes 2 characters, 2 take 3, and 32 take 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The lone byte is filled up with zero bits to two characters: 0xFF gives the indexes 63 and
    // 48, so "_w".
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> b64url_decode(std::string_view text) {
  // One character past a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits are not cleared: they shift out at the top of the unsigned word, and just the low
    // `bits` bits (at most 12) are read. For "_w" the word is 4080, 4080 >> 4 gives 0xFF and the 4
    // bits left are zero; "_x" leaves a 1 and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last whole byte must be zero (one text per byte string).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Bytes random(std::size_t n) {
  Bytes out(n, '\0');
  // 600 bytes are drawn as 256, 256 and 88; n = 0 draws nothing and returns an empty string.
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min<std::size_t>(256, n - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(piece)) != 1)
      throw std::runtime_error("Zufallszahlen: " + openssl_error());
    done += piece;
  }
  return out;
}

Bytes derive(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  Bytes key(32, '\0');
  // PBKDF2 runs at least one round: 0 gives the result of 1.
  const std::uint32_t rounds = iterations == 0 ? 1 : iterations;
  // The count is capped because OpenSSL takes it as an int, which cannot hold more than
  // 0x7FFFFFFF.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes_of(password)), static_cast<int>(password.size()),
                        bytes_of(salt), static_cast<int>(salt.size()), static_cast<int>(std::min<std::uint32_t>(rounds, 0x7FFFFFFF)),
                        EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("PBKDF2: " + openssl_error());
  return key;
}

bool check(std::string_view password, std::string_view salt_b64, std::string_view hash_b64,
           std::uint32_t iterations) {
  const Bytes salt = b64url_decode(salt_b64).value_or(Bytes{});
  const Bytes key = derive(password, salt, iterations);
  // An unreadable hash becomes empty and fails in eq on its length against the 32-byte key, after
  // the derivation has run all the same.
  const Bytes hash = b64url_decode(hash_b64).value_or(Bytes{});
  return eq(key, hash);
}

bool eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytes_of(a), bytes_of(b), a.size()) == 0;
}

std::string sign(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(message), message.size(), mac.data(),
            &len))
    throw std::runtime_error("HMAC: " + openssl_error());
  // The buffer has room for the largest digest, so the text is built from just the len bytes that
  // HMAC wrote, 32 for SHA-256.
  return b64url(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

std::optional<Ed25519Key> ed25519_key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Ed25519Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    const int hi = qlm_core::hex_digit(hex[2 * i]), lo = qlm_core::hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return k;
}

// y below p, and x² = (y² − 1) / (d·y² + 1) a square mod p (x = 0 only with the sign bit clear).
bool ed25519_on_curve(std::span<const unsigned char> key) {
  if (key.size() != 32) return false;
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  const auto bn = [] { return Bn(BN_new(), &BN_free); };
  unsigned char be[32];
  // The key stores y little-endian while BN_bin2bn reads big-endian, so the bytes are reversed.
  // The key's last byte then comes first; its top bit is the sign of x and must be cleared before
  // y is read.
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn(), x2 = bn(), e = bn(), one = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !x2 || !e || !one) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  // A y of p or more would be a second spelling of a smaller y, so it is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // y = 1 gives u = 0 and so x = 0, which has no negative twin: with the sign bit set it is no
  // valid encoding.
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

std::optional<bool> ed25519_verify(std::span<const unsigned char> key, std::string_view message,
                                   std::string_view signature) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named; naming one would make the init fail.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return std::nullopt;
  // An empty message still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const auto* msg = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // False covers a signature of the wrong length as well as one that does not match, since every
  // result but 1 counts as failure.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), msg,
                          message.size()) == 1;
}

}  // namespace qlm_box::auth
