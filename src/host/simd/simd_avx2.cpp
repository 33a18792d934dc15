// The kernels for AVX2 (x86-64 only; empty elsewhere).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/simd/simd.h"

#include "host/simd/simd_targets.h"

#if RIVULET_SIMD_X86
#include "host/simd/simd_level.h"
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#define RIVULET_SIMD_NS avx2
// Four doubles fill a register, so the eight-lane sums keep two vectors (8 / 4), and log_n over 10
// values runs two vectors, then pads the last 2.
#define RIVULET_SIMD_BYTES 32
#include "host/simd/simd_body.h"

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
