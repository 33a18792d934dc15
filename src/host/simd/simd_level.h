// Included by each file that compiles the kernels for one instruction set,
// after the standard headers: no multiply-add is fused in what follows
// (simd_body.h), whatever the target.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
