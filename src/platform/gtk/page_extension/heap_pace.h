#pragma once
// The pace of the web engine's heap scavenger, in the launcher's process and
// in the panel's web process.
//
// The engine's allocator hands freed memory back to the system from a thread
// of its own, in rounds: once something is freed the thread wakes, and it
// goes round every 100 ms until every freed page is old enough (300 ms) to
// give back, then once more before it sleeps. The panel asks for the status
// every two seconds, and each answer frees a little in both processes, so
// at rest each scavenger woke about five times a poll: ten of the two dozen
// wake-ups a poll cost the launcher's processes. With rounds 2.5 s apart it
// wakes less than once a poll, and freed memory goes back to the system at
// most that much later. In a flood of progress lines the pages that one
// batch frees are then taken again by the next, rather than given back and
// faulted in anew.
//
// The period is an exported variable of the engine's library, which its
// allocator reads before every sleep and allows to be set at any time, but
// which no header of the engine's public interface declares: it is looked up
// at run time. A library without it, whose symbol by that name is not a
// double, or whose value does not read as a period, keeps its own pace, and
// the process says so once on standard error.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pelorin::page_extension {

inline constexpr const char* kScavengePeriodSymbol = "pas_scavenger_period_in_milliseconds";
inline constexpr double kScavengePeriodMs = 2500;
// A value outside these is not the period it names: the engine's own is a
// tenth of a second, and what is left of a variable of another type read as
// a double (a small integer's bits make a tiny one) falls outside.
inline constexpr double kMinPlausiblePeriodMs = 1;
inline constexpr double kMaxPlausiblePeriodMs = 60'000;

// The size the dynamic linker's tables give the data symbol that starts at
// `address`, or 0 when they know of none there.
inline std::size_t symbol_size(const void* address) {
  Dl_info info{};
  void* entry = nullptr;  // the symbol's ElfW(Sym) in the linker's tables
  if (!address || !dladdr1(address, &info, &entry, RTLD_DL_SYMENT) || !entry || info.dli_saddr != address) return 0;
  return static_cast<std::size_t>(static_cast<const ElfW(Sym)*>(entry)->st_size);
}

// Lengthens the period that `period` points at (null: the engine has none),
// a symbol of `size` bytes; `who` begins the message when it cannot.
inline void pace_scavenge_period(double* period, std::size_t size, const char* who) {
  if (!period) {
    std::fprintf(stderr, "%s: the web engine has no %s; its heap keeps its own pace\n", who, kScavengePeriodSymbol);
    return;
  }
  if (size != sizeof(double) ||
      reinterpret_cast<std::uintptr_t>(period) % std::atomic_ref<double>::required_alignment != 0) {
    std::fprintf(stderr, "%s: the web engine's %s is not a double; it is left as it is\n", who, kScavengePeriodSymbol);
    return;
  }
  // The scavenger reads it from its own thread.
  std::atomic_ref<double> value(*period);
  const double now = value.load(std::memory_order_relaxed);
  // Written so that NaN fails too.
  if (!(now >= kMinPlausiblePeriodMs && now <= kMaxPlausiblePeriodMs)) {
    std::fprintf(stderr, "%s: the web engine's %s reads %g; it is left as it is\n", who, kScavengePeriodSymbol, now);
    return;
  }
  if (now < kScavengePeriodMs) value.store(kScavengePeriodMs, std::memory_order_relaxed);
}

// The same for the engine this process runs.
inline void pace_heap_scavenger(const char* who) {
  void* symbol = dlsym(RTLD_DEFAULT, kScavengePeriodSymbol);
  pace_scavenge_period(static_cast<double*>(symbol), symbol_size(symbol), who);
}

}  // namespace pelorin::page_extension
