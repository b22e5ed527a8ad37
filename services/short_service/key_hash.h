#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace snibo::short_service {

// `count` bytes from the kernel's random source (getrandom). Throws
// std::runtime_error when it cannot deliver them.
std::string RandomBytes(std::size_t count);

// Lower-case hexadecimal of the bytes: HexOf("\x01\xab") == "01ab".
std::string HexOf(std::string_view bytes);

// The bytes that lower-case hexadecimal stands for, as HexOf writes it; nothing for
// any other text. FromHex("01ab") == "\x01\xab".
std::optional<std::string> FromHex(std::string_view hex);

// A fresh API key: 32 random bytes (256 bits) as 64 hexadecimal digits.
std::string NewApiKey();

// Bytes of salt stored with each account.
inline constexpr std::size_t kSaltBytes = 16;
// How a key is stored: rounds of PBKDF2, or kSha256 for one SHA-256 of the salt and
// the key. Keys are 256 random bits made by the service, so stretching them buys
// nothing; new keys get kSha256, and an account keyed with PBKDF2 (4096 rounds, as
// earlier builds stored keys) moves to it on its next good request.
inline constexpr int kSha256 = 0;

// The 32-byte digest of the key under the salt: SHA-256(salt + key) for kSha256,
// else PBKDF2-HMAC-SHA256 with that many rounds.
std::string HashKey(std::string_view key, std::string_view salt, int rounds);

// Whether two byte strings are equal, taking the same time for any two strings of
// one length wherever they differ.
bool SameBytes(std::string_view a, std::string_view b);

}  // namespace snibo::short_service
