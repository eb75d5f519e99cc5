# Sourced by the scripts that build or test one wheel per CPython version.
#
# DORQUIN_PYTHON_VERSIONS: the minor versions the project supports (requires-python in
# pyproject.toml says the same). find_python X.Y prints an interpreter of that version, from PATH
# (python3.12) or from pyenv's versions folder, and fails when there is none.

DORQUIN_PYTHON_VERSIONS=(3.11 3.12 3.13)

# Prints the X.Y of the interpreter $1.
python_minor() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

find_python() {
    local version=$1 candidate
    # A pyenv shim for a version that is installed but not selected exists on PATH and fails.
    if candidate=$(command -v "python$version") && [ "$(python_minor "$candidate" 2>/dev/null)" = "$version" ]; then
        echo "$candidate"
        return 0
    fi
    if command -v pyenv >/dev/null; then
        candidate=$(find "$(pyenv root)/versions" -maxdepth 3 -path "*/versions/$version.*/bin/python$version" 2>/dev/null |
            sort -V | tail -n 1)
        if [ -n "$candidate" ] && [ "$(python_minor "$candidate" 2>/dev/null)" = "$version" ]; then
            echo "$candidate"
            return 0
        fi
    fi
    return 1
}

# Prints the wheel tag's interpreter part (cp312) for the X.Y $1.
python_tag() {
    echo "cp${1/./}"
}
