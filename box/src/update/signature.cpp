#include "update/signature.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "auth/crypto.hpp"
#include "qlm_core/text.hpp"

namespace qlm_box::update {

namespace {

constexpr std::string_view kBroken = "Signatur des Updates ist beschädigt.";
constexpr std::string_view kBadKey = "Interner Fehler: Update-Schlüssel ungültig.";
constexpr std::string_view kMismatch = "Signatur des Updates passt nicht – Update verworfen.";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn() { return Bn(BN_new(), &BN_free); }

// Whether 32 bytes are the compressed form of a point of the Ed25519 curve (RFC 8032, 5.1.3):
// y below p, and x² = (y² − 1) / (d·y² + 1) a square mod p (x = 0 only with the sign bit clear).
// OpenSSL takes any 32 bytes as a public key and only fails the verification later, which
// would hide a broken built-in key behind "passt nicht".
bool on_curve(std::span<const unsigned char> key) {
  unsigned char be[32];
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
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace

std::vector<unsigned char> update_public_key() {
  std::vector<unsigned char> out;
  if (UPDATE_PUBLIC_KEY_HEX.size() != 64) return out;
  for (std::size_t i = 0; i < 64; i += 2) {
    const int hi = hex_value(UPDATE_PUBLIC_KEY_HEX[i]), lo = hex_value(UPDATE_PUBLIC_KEY_HEX[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

std::expected<void, std::string> verify_signature(std::string_view package, std::string_view signature,
                                                  std::span<const unsigned char> key) {
  const auto sig = auth::b64url_decode(qlm_core::trim_ascii_space(signature));
  if (!sig || sig->size() != 64) return std::unexpected(std::string(kBroken));
  if (key.size() != 32 || !on_curve(key)) return std::unexpected(std::string(kBadKey));
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return std::unexpected(std::string(kBadKey));
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected(std::string(kBadKey));
  // Ed25519 is one-shot: the whole package in one call, straight from the download buffer.
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(), reinterpret_cast<const unsigned char*>(package.data()),
                                  package.size());
  if (ok != 1) return std::unexpected(std::string(kMismatch));
  return {};
}

}  // namespace qlm_box::update
