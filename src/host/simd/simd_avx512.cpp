// The kernels for AVX-512F (x86-64 only; empty elsewhere).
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
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif

#define RIVULET_SIMD_NS avx512
// One register holds all eight sum lanes (8 / 8 = 1 vector); w8 then needs 64-byte alignment,
// which work_vectors gets by rounding the work pointer up.
#define RIVULET_SIMD_BYTES 64
#include "host/simd/simd_body.h"

#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
