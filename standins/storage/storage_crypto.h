// Digests, signatures and the URL-safe Base64 of the storage stand-in, over OpenSSL's libcrypto.
// The stand-in has its own Base64 rather than the program's, so a fault in one can't hide a
// fault in the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace standin {

// SHA-256 over data that arrives in pieces; constant memory whatever the length.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* bytes, std::size_t count);
  std::string FinishHex();  // lower-case hex; the object then starts over

 private:
  void* context_;  // EVP_MD_CTX
};

std::string Sha256Hex(std::string_view bytes);
std::string HmacSha256(std::string_view key, std::string_view bytes);  // the 32 raw bytes

// URL-safe alphabet ("-" and "_"), with "=" padding.
std::string Base64UrlEncode(std::string_view bytes);
// Accepts the text with or without its padding; false on any other character.
bool Base64UrlDecode(std::string_view text, std::string* out);

}  // namespace standin
