// The kernels for the compiler's baseline instruction set (SSE2 on x86-64).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/simd/simd.h"

#include "host/simd/simd_level.h"

#define RIVULET_SIMD_NS baseline
#define RIVULET_SIMD_BYTES 16
#include "host/simd/simd_body.h"
