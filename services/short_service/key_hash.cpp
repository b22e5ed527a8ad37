/*
 * Makes API keys and turns them into the salted digests that are stored and compared. A key is
 * kernel randomness written as hexadecimal; hashing works on that text, not on the 32 raw bytes
 * behind it. The rounds value picks the digest method, so a stored digest can be checked only with
 * the salt and rounds it was made with.
 */
#include "key_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

namespace snibo::short_service {

std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from filled until count is reached.
    const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the kernel");
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a byte such as 0xab could be negative and index outside kHex; with it, the
    // digits are kHex[10] and kHex[11], "ab".
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  }
  return out;
}

// Upper-case digits and odd lengths give nothing, while empty text gives an empty string.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    const int high = digit(hex[at]);
    const int low = digit(hex[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string NewApiKey() { return HexOf(RandomBytes(32)); }

std::string HashKey(std::string_view key, std::string_view salt, int rounds) {
  std::string digest(32, '\0');
  if (rounds == kSha256) {
    // The salt comes first; swapping the two would make existing digests fail.
    const std::string salted = std::string(salt) + std::string(key);
    SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
  }
  // The digest's size sets how many bytes PBKDF2 writes; 1 is OpenSSL's success code.
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), rounds, EVP_sha256(), static_cast<int>(digest.size()),
                        reinterpret_cast<unsigned char*>(digest.data())) != 1) {
    throw std::runtime_error("key hashing failed");
  }
  return digest;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // Different lengths return at once; CRYPTO_memcmp needs equal ones.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace snibo::short_service
