# The CMake settings of the two builds CI makes, shared by scripts/setup.sh, scripts/test.sh and
# bench/build_cost.sh so that what is measured is what CI builds. Sourced from the repository's
# root, not run.
KOVRIX_DEFAULT_FLAGS=(-DCMAKE_BUILD_TYPE="${KOVRIX_BUILD_TYPE:-RelWithDebInfo}")
# The sanitizer build links the grammars that the default build in ./build compiled
# (third_party/CMakeLists.txt), when it has.
KOVRIX_SANITIZER_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DKOVRIX_SANITIZE=ON -DKOVRIX_STRICT_WARNINGS=ON
                        -DKOVRIX_BUILD_BENCH=OFF -DKOVRIX_GRAMMARS_FROM="$PWD/build")
