#pragma once

// Compiles one file of vector kernels once per level of core/simd/level.h. In a source file,
// after all its #include lines:
//
//     #define DORQUIN_SIMD_BODY "cluster/engine/score_scan_kernels.inc"
//     #include "core/simd/for_each_level.h"
//
// The body is included in dorquin::(anonymous)::portable, ::avx2 and ::avx512 on x86-64 (::neon
// in place of the last two on ARMv8), each time after that level's vector operations
// (core/simd/ops_<level>.h) and core/simd/math.h, with the compiler targeting the level's
// instruction set. The body is written once against those operations; DORQUIN_SIMD_PICK(name)
// is then the active level's copy of a function the body defines.
//
// Every header the body needs must be included before this one: functions declared inside a
// target region get the target, and a library function compiled for AVX-512 there could be
// the copy the linker keeps for baseline callers. The copies live in an anonymous namespace,
// so no symbol of one level can stand in for another's.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/level.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#ifndef DORQUIN_SIMD_BODY
#error "define DORQUIN_SIMD_BODY as the file of kernels before including core/simd/for_each_level.h"
#endif

// GCC 12's AVX-512 headers set some intrinsics' unused pass-through operand to an undefined
// value, which -W(maybe-)uninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Vector arguments of inline functions change the calling convention only where they are not
// inlined, and every call stays within one level.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dorquin {
namespace {
namespace portable {
#include "core/simd/ops_portable.h"
// After the operations, which it is written with.
#include "core/simd/math.h"
#include DORQUIN_SIMD_BODY
}  // namespace portable
}  // namespace
}  // namespace dorquin

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace dorquin {
namespace {
namespace avx2 {
#include "core/simd/ops_avx2.h"
// After the operations, which it is written with.
#include "core/simd/math.h"
#include DORQUIN_SIMD_BODY
}  // namespace avx2
}  // namespace
}  // namespace dorquin
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx2,fma")
namespace dorquin {
namespace {
namespace avx512 {
#include "core/simd/ops_avx512.h"
// After the operations, which it is written with.
#include "core/simd/math.h"
#include DORQUIN_SIMD_BODY
}  // namespace avx512
}  // namespace
}  // namespace dorquin
#pragma GCC pop_options

#define DORQUIN_SIMD_PICK(name) (::dorquin::simd::pick(&portable::name, &avx2::name, &avx512::name))

#elif defined(__aarch64__)

namespace dorquin {
namespace {
namespace neon {
#include "core/simd/ops_neon.h"
// After the operations, which it is written with.
#include "core/simd/math.h"
#include DORQUIN_SIMD_BODY
}  // namespace neon
}  // namespace
}  // namespace dorquin

#define DORQUIN_SIMD_PICK(name) (::dorquin::simd::pick(&portable::name, &neon::name))

#else

#define DORQUIN_SIMD_PICK(name) (&portable::name)

#endif

#pragma GCC diagnostic pop

namespace dorquin::simd {

/// The active level's entry among one function's copies (portable, then the wider levels).
template <class F>
inline F pick(F portable_copy, F avx2_copy, F avx512_copy) {
    switch (active_level()) {
        case Level::Avx2:
            return avx2_copy;
        case Level::Avx512:
            return avx512_copy;
        default:
            return portable_copy;
    }
}

template <class F>
inline F pick(F portable_copy, F neon_copy) {
    return active_level() == Level::Neon ? neon_copy : portable_copy;
}

}  // namespace dorquin::simd
