#pragma once

#include <cstdint>

namespace snibo {

// The spinner's generator state: 0 when the process starts and never seeded, so
// every run draws the same sequence.
inline std::uint32_t RandomSeed = 0;

// Advances RandomSeed := RandomSeed * 134775813 + 1 (mod 2^32) and gives the upper
// 32 bits of range * RandomSeed, both unsigned: a number from 0 to range - 1.
// From the start, NextRandom(100) gives 0, 3, 86, 20, 27, 67, 31, 16, 37, 42, ...
inline std::int32_t NextRandom(std::int32_t range) {
  RandomSeed = RandomSeed * 134775813u + 1u;
  const std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(range)) * RandomSeed;
  return static_cast<std::int32_t>(product >> 32);
}

}  // namespace snibo
