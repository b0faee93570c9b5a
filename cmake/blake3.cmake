# BLAKE3 from the official C sources that Debian's librust-blake3-dev installs.
# On x86-64 the SIMD kernels come from the upstream assembly files, which need
# no special compiler flags; elsewhere only the portable kernel is built.
if(NOT BLAKE3_C_DIR)
  file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 BLAKE3_C_DIR)
endif()
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev or set BLAKE3_C_DIR)")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_C_DIR}")

set(_blake3_sources ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT WIN32)
  list(APPEND _blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
  add_library(blake3 STATIC ${_blake3_sources})
else()
  add_library(blake3 STATIC ${_blake3_sources})
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
