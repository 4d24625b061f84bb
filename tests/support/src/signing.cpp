/*
 * Signs bytes with an Ed25519 private key read from a PEM file and returns the signature as
 * unpadded base64url text. A file that cannot be opened, a missing key and a failed signature each
 * throw.
 */
#include "qlm_test/signing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace qlm_test {

std::string base64url(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 63];
    }
  }
  // Left-over bits are filled with zeros on the right and no '=' follows: the byte 0x4D gives T,
  // then its last two bits 01 become 010000, so the result is TQ.
  if (count > 0) out += kDigits[(bits << (6 - count)) & 63];
  return out;
}

std::string sign_ed25519(const std::string& pem_file, std::string_view bytes) {
  FILE* f = std::fopen(pem_file.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + pem_file);
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!raw) throw std::runtime_error("no private key in " + pem_file);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 hashes internally, so no digest is named.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    throw std::runtime_error("signing failed");
  return base64url(std::string_view(reinterpret_cast<const char*>(sig), len));
}

}  // namespace qlm_test
