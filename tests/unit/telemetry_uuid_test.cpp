/*
 * Checks the SipHash functions against known results and the form and uniqueness of generated
 * UUIDs, both on one thread and across eight. The two halves share no state; expect_uuid_form
 * serves both UUID tests.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "telemetry/uuid.h"

namespace pelorin::test {
namespace {

// Bytes 00 01 02 ... of the given length.
std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, MatchesPublishedVectors) {
  struct Case {
    int c, d;
    // The key as two little-endian words: key bytes 00 to 07 give k0 = 0x0706050403020100.
    std::uint64_t k0, k1;
    size_t length;
    std::uint64_t expected;
  };
  // Key 00 01 ... 0f for the 2-4 vectors; the all-zero key for the 1-3 ones.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // SipHash takes its input in 8-byte words, so lengths 7, 8, 15 and 16 cover both sides of a word
  // border.
  const Case cases[] = {
      {2, 4, k0, k1, 0, 0x726fdb47dd0e0e31ULL},  {2, 4, k0, k1, 1, 0x74f839c593dc67fdULL},
      {2, 4, k0, k1, 7, 0xab0200f58b01d137ULL},  {2, 4, k0, k1, 8, 0x93f5f5799a932462ULL},
      {2, 4, k0, k1, 15, 0xa129ca6149be45e5ULL}, {2, 4, k0, k1, 63, 0x958a324ceb064572ULL},
      {1, 3, 0, 0, 0, 0xd1fba762150c532cULL},    {1, 3, 0, 0, 1, 0x68a914128e01e473ULL},
      {1, 3, 0, 0, 8, 0xead411e67ebe2eeaULL},    {1, 3, 0, 0, 15, 0xf30eb725bb91c9eaULL},
      {1, 3, 0, 0, 16, 0x8972188433a5c5b7ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash(c.c, c.d, c.k0, c.k1, counting_bytes(c.length)), c.expected)
        << "SipHash-" << c.c << "-" << c.d << " of " << c.length << " bytes";
  }
  // Same input as the last row, which ties the short form to the general function with 1 and 3
  // rounds.
  EXPECT_EQ(siphash13(0, 0, counting_bytes(16)), 0x8972188433a5c5b7ULL);
}

void expect_uuid_form(const std::string& id) {
  // The fixed 4 is the version digit; 8, 9, a or b are the digits whose top two bits are 10, the
  // variant.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
}

TEST(GenerateUuid, GivesDistinctVersionFourIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = generate_uuid();
    expect_uuid_form(id);
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(GenerateUuid, ThreadsDrawIndependentIdentifiers) {
  std::mutex mutex;
  std::set<std::string> seen;
  bool repeated = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Collected locally and merged under the lock afterwards, so the lock does not serialize the
      // generation itself.
      std::vector<std::string> mine;
      for (int i = 0; i < 200; ++i) mine.push_back(generate_uuid());
      std::lock_guard lock(mutex);
      for (auto& id : mine) repeated |= !seen.insert(id).second;
    });
  }
  // After the joins, repeated and seen can be read without the mutex.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(repeated);
  EXPECT_EQ(seen.size(), 8u * 200u);
  for (const auto& id : seen) expect_uuid_form(id);
}

}  // namespace
}  // namespace pelorin::test
