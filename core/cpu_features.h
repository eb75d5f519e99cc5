#pragma once

// Run-time choice of vector paths: the library is built for the baseline x86-64 instruction
// set, and functions marked DORQUIN_AVX512 may run only where cpu_has_avx512() says so.

#define DORQUIN_AVX512 __attribute__((target("avx512f,avx512vl,avx2,fma")))

namespace dorquin {

/// Whether this CPU has AVX-512 F and VL.
inline bool cpu_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return has;
}

}  // namespace dorquin
