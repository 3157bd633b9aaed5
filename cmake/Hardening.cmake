# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all)
# for the optimised builds, which the package is made from: fortified libc
# calls (which need optimisation), a stack protector, a read-only relocation
# table bound at start, and position-independent executables. The sanitizer
# and fuzz builds bring instrumentation of their own and go without.
if(PELORIN_SANITIZE OR PELORIN_TSAN OR PELORIN_FUZZ)
  return()
endif()
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>"
                    "$<${optimised}:-fstack-protector-strong>")
add_link_options("$<${optimised}:-Wl,-z,relro,-z,now>")
