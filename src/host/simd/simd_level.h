// Included by each file that compiles the kernels for one instruction set,
// after the standard headers: no multiply-add is fused in what follows
// (simd_body.h), whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
// The vectors pass between functions of this file only (all inlined), so
// the compiler's note that their calling convention depends on the target
// does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
