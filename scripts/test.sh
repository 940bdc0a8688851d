#!/usr/bin/env bash
# Sets everything up and runs every test suite: the normal build, then every suite (the windows
# too) under AddressSanitizer + UndefinedBehaviorSanitizer, the non-window suites under
# ThreadSanitizer, and last each fuzz target for a short run on its corpus.
# Run as root: it installs Debian packages and the end-to-end tests create network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# ThreadSanitizer needs the address layout it was built for; newer kernels randomise more
# bits than it can map, so the sanitizer suites run with randomisation off for themselves.
run_sanitized() {
    if command -v setarch >/dev/null 2>&1; then
        setarch "$(uname -m)" -R "$@"
    else
        "$@"
    fi
}

for preset in default asan tsan; do
    echo "=== ${preset} build ==="
    cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}"
    if [ "${preset}" = default ]; then
        ctest --preset "${preset}"
    else
        run_sanitized ctest --preset "${preset}"
    fi
done

# A short run of each fuzz target (clang, ASan + UBSan); any finding fails the run.
echo "=== fuzz ==="
run_sanitized bash scripts/fuzz all 20
