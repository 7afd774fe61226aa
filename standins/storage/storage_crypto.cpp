/*
 * Hashes and signs through libcrypto and converts to and from URL-safe Base64 with its own code. A
 * Sha256 object feeds pieces into one OpenSSL context and gives the digest as hex, and Sha256Hex
 * is the same path for data already in memory. HmacSha256 returns raw bytes instead, which
 * Base64UrlEncode can turn into text. The encoder and decoder share no table, so a change to the
 * alphabet must be made in both kAlphabet and DecodeSymbol.
 */
#include "standins/storage/storage_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace standin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for "=" too, so padding anywhere but at the end makes the decoder fail.
int DecodeSymbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

// Aborts when the context can't be set up, so the other methods can count on a ready one.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    std::fputs("tarvo-storage: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::Update(const void* bytes, std::size_t count) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes, count);
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  EVP_DigestFinal_ex(context, digest, &length);
  // Finishing ends the digest, so the context is set up again for the next Update.
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.FinishHex();
}

std::string HmacSha256(std::string_view key, std::string_view bytes) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &length);
  // The length is passed because the raw bytes may include zeros, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each char goes through uint8_t first; a negative one would otherwise spread its sign over
    // the whole group.
    const std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two symbols and two "=", two bytes give three and one: "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64UrlDecode(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single symbol left over carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return false;
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    const int symbol = DecodeSymbol(c);
    if (symbol < 0) return false;
    // Old bits shift out at the top, which is harmless as at most 6 are still needed. For "TQ" the
    // symbols 19 and 16 give 0x4D0 with 12 bits pending; the top 8 are 0x4D, "M", and the 4 left
    // at the end are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(symbol);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      decoded += static_cast<char>((bits >> pending) & 0xff);
    }
  }
  *out = std::move(decoded);
  return true;
}

}  // namespace standin
