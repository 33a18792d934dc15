// Which instruction sets this build compiles kernels for: AVX2 and
// AVX-512F on x86-64 with GCC or clang (target attributes and the
// processor test __builtin_cpu_supports), the baseline everywhere.
#ifndef RIVULET_SIMD_TARGETS_H
#define RIVULET_SIMD_TARGETS_H

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define RIVULET_SIMD_X86 1
#else
#define RIVULET_SIMD_X86 0
#endif

#endif
