#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace snibo::short_service {

// `count` bytes from the kernel's random source (getrandom). Throws
// std::runtime_error when it cannot deliver them.
std::string RandomBytes(std::size_t count);

// Lower-case hexadecimal of the bytes: HexOf("\x01\xab") == "01ab".
std::string HexOf(std::string_view bytes);

// A fresh API key: 32 random bytes (256 bits) as 64 hexadecimal digits.
std::string NewApiKey();

// Bytes of salt stored with each account.
inline constexpr std::size_t kSaltBytes = 16;
// Rounds of PBKDF2 for new keys. Keys are random 256-bit strings, so the rounds
// only slow down a search of a stolen database; they are kept low enough that
// every request, which checks its key, stays cheap.
inline constexpr int kKeyRounds = 4096;

// The 32-byte PBKDF2-HMAC-SHA256 digest of the key under the salt.
std::string HashKey(std::string_view key, std::string_view salt, int rounds);

// Whether two byte strings are equal, taking the same time for any two strings of
// one length wherever they differ.
bool SameBytes(std::string_view a, std::string_view b);

}  // namespace snibo::short_service
