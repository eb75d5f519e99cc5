"""Checks that instructions beyond the baseline x86-64 appear only in the copies of the kernels
compiled for their level: a function outside the avx2 and avx512 namespaces that uses VEX or
EVEX instructions would crash a CPU without them, and an avx2 copy that uses AVX-512 registers
would crash an AVX2 one.

    python3 check_vector_isolation.py <library or object file>...
"""

import re
import subprocess
import sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
# A VEX or EVEX encoded instruction (every AVX mnemonic starts with v), or an AVX-512 register.
VECTOR = re.compile(r"^\s*[0-9a-f]+:\s+v[a-z0-9]+\s|%[yz]mm|%k[0-7]")
AVX512 = re.compile(r"%zmm|%k[0-7]|\{k[0-7]\}")


def main(paths) -> int:
    wrong = {}
    counted = {"avx2": 0, "avx512": 0}
    for path in paths:
        listing = subprocess.run(
            ["objdump", "-d", "-C", "--no-show-raw-insn", path],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        function = None
        for line in listing.splitlines():
            match = FUNCTION.match(line)
            if match:
                function = match.group(1)
                continue
            if function is None or not VECTOR.search(line):
                continue
            level = next((name for name in ("avx512", "avx2") if f"::{name}::" in function), None)
            if level is None or (level == "avx2" and AVX512.search(line)):
                wrong.setdefault(function, line.strip())
            else:
                counted[level] += 1
    for function, line in wrong.items():
        print(f"{function}: {line}")
    if wrong:
        print(f"{len(wrong)} functions use instructions their level does not have")
        return 1
    if not all(counted.values()):
        print(f"no vector code found for some level ({counted}): not the library that was built?")
        return 1
    print(f"vector instructions only in their levels' copies: {counted}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
