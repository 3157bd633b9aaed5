#pragma once
// Random identifiers for usage events and for the installation.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin {

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds under
// the 128-bit key (k0, k1), k0 being the key's first eight bytes read
// little-endian.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash(1, 3, k0, k1, data);
}

// A fresh identifier of 36 characters, 8-4-4-4-12 lower-case hexadecimal
// digits, version 4 with the RFC 4122 variant. Each value hashes the wall
// clock under a key private to the calling thread, taken from the system's
// random source and stepped after every use.
std::string generate_uuid();

}  // namespace pelorin
