# Sourced, not run: exports what a Python process needs to load a module built with
# -DDORQUIN_SANITIZE=ON (gcc's AddressSanitizer + UndefinedBehaviorSanitizer).
# Usage: source scripts/sanitizer-env.sh BUILD_DIR
# Prepends BUILD_DIR to PYTHONPATH; keeps any ASAN_OPTIONS/UBSAN_OPTIONS entries already set
# (later entries of an options string win).

sanitizer_build_dir=$(cd "${1:?usage: source scripts/sanitizer-env.sh BUILD_DIR}" && pwd)
sanitizer_cxx=${CXX:-g++}

# The interpreter itself is not instrumented, so the runtimes must come first in the initial
# library list. libstdc++ comes next: ASan's __cxa_throw interceptor looks the real function up
# when the runtime starts, and python does not load libstdc++ until our module is imported.
sanitizer_preload=""
for library in libasan.so libubsan.so libstdc++.so; do
    path=$("$sanitizer_cxx" -print-file-name="$library")
    if [ ! -e "$path" ]; then
        echo "sanitizer-env.sh: $sanitizer_cxx does not know $library" >&2
        return 1
    fi
    sanitizer_preload="$sanitizer_preload${sanitizer_preload:+ }$(readlink -f "$path")"
done
export LD_PRELOAD="$sanitizer_preload${LD_PRELOAD:+ $LD_PRELOAD}"

# detect_leaks=0: CPython keeps interned objects and arenas alive until exit, every run would
# report them. allocator_may_return_null=1: a request NumPy or our code cannot satisfy becomes
# MemoryError / std::bad_alloc as in a normal build, instead of an ASan abort.
# PYTHONMALLOC=malloc sends Python's own objects through the ASan allocator too.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=0:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc
export PYTHONPATH="$sanitizer_build_dir${PYTHONPATH:+:$PYTHONPATH}"
unset sanitizer_build_dir sanitizer_cxx sanitizer_preload library path
