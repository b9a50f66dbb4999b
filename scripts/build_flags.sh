# The CMake settings of the two builds CI makes, shared by scripts/setup.sh, scripts/test.sh and
# bench/build_cost.sh so that what is measured is what CI builds. Sourced, not run.
KOVRIX_DEFAULT_FLAGS=(-DCMAKE_BUILD_TYPE="${KOVRIX_BUILD_TYPE:-RelWithDebInfo}")
KOVRIX_SANITIZER_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DKOVRIX_SANITIZE=ON -DKOVRIX_STRICT_WARNINGS=ON
                        -DKOVRIX_BUILD_BENCH=OFF)
