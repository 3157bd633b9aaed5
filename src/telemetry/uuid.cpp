/*
 * Produces version 4 identifiers by hashing the clock under a secret key. generate_uuid draws two
 * 64-bit values from next_value, sets the version and variant bits in their sixteen bytes and
 * prints them as hexadecimal. Each thread fills its own key on first use and steps it after each
 * hash, so two draws in the same clock tick still use different keys and no lock is needed.
 */
#include "telemetry/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace pelorin {

namespace {

// Needs 0 < b < 64, since a shift by 64 is undefined; the calls here use 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The statements depend on each other's results, so their order is part of the hash. The
  // additions wrap modulo 2^64, as unsigned arithmetic guarantees.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// Gives the same number on any host byte order: the bytes 01 02 become 0x0201. `n` may be at most
// 8, or the shift would reach the width of the type.
std::uint64_t load_le(const unsigned char* p, size_t n) {
  std::uint64_t out = 0;
  for (size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

// Fills `out` from the kernel's random source; falls back to the library's
// device only when that source is unavailable.
void random_bytes(unsigned char* out, size_t n) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so `got` carries
  // the progress; the fallback then fills only what is left.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == n) return;
  std::random_device device;
  for (; got < n; ++got) out[got] = static_cast<unsigned char>(device());
}

struct ThreadKey {
  bool ready = false;
  std::uint64_t k0 = 0, k1 = 0;
};

thread_local ThreadKey thread_key;

std::uint64_t next_value() {
  if (!thread_key.ready) {
    unsigned char raw[16];
    random_bytes(raw, sizeof raw);
    thread_key.k0 = load_le(raw, 8);
    thread_key.k1 = load_le(raw + 8, 8);
    thread_key.ready = true;
  }
  // Nanoseconds since the epoch as a 16-byte little-endian number.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch counts as zero. The value fits in 64 bits, so the upper eight
  // bytes of the message stay zero.
  const std::uint64_t nanos = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  unsigned char message[16] = {};
  for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(nanos >> (8 * i));
  const std::uint64_t value =
      siphash13(thread_key.k0, thread_key.k1, std::string_view(reinterpret_cast<const char*>(message), sizeof message));
  ++thread_key.k0;  // never hash twice under one key
  return value;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le(bytes + i, 8), c_rounds);
  const size_t tail = data.size() - whole;
  // The top byte holds the length modulo 256 and the bytes below it the up to seven left over. A
  // 16-byte message has no tail, so this word is 0x10 shifted left by 56. It is absorbed even for
  // empty data.
  const std::uint64_t last = (std::uint64_t{data.size() & 0xFF} << 56) | (tail ? load_le(bytes + whole, tail) : 0);
  s.absorb(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string generate_uuid() {
  std::array<unsigned char, 16> b{};
  const std::uint64_t first = next_value();
  const std::uint64_t second = next_value();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(first >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(second >> (8 * i));
  }
  // Only the marked bits change: 0xB7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 digits and 4 dashes fill
    // the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace pelorin
