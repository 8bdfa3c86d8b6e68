#!/usr/bin/env bash
# Builds everything and runs every test (C++ and Python); then the core's tests under
# ThreadSanitizer, and every test under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS

bash scripts/build.sh build
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600

# Sanitizer builds run slower: their tests' deadlines and timeouts are stretched threefold.
sanitize() { # sanitize BUILD_DIR SANITIZERS [extra cmake arguments]
  local dir=$1 flags=$2; shift 2
  bash scripts/build.sh "$dir" -DQV_API_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_API_TEST_TIME_SCALE=3 \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@"
}

# Under ThreadSanitizer: the core's tests and those of the test folders that check concurrency.
tsan_test_dirs="QV_API_Hardware/dmx_controller QV_API_Hardware/metaphase_led_controller QV_API_Hardware/liftingcollumn_controller
  QV_API_Hardware/zaber_controller QV_API_Hardware/SpectralSensor_controller
  QV_API_Hardware/LowLightSensor_controller QV_API_Hardware/led_lightbox_controller QV_API_Hardware/reconnect
  QV_API_Hardware/Composite_Control QV_API_Gui"
# handle_segv=0: the sanitizers' own SIGSEGV handler would otherwise be the host handler that the
# library's crash handler hands a segmentation fault to, and the crash tests expect the process to
# end by the signal itself. Memory errors and races are still found by the instrumentation.
sanitize build-tsan "-fsanitize=thread" -DQV_API_CORE_TESTS_ONLY=ON -DQV_API_EXTRA_TEST_DIRS="$(echo $tsan_test_dirs | tr ' ' ';')"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 handle_segv=0" \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 600

sanitize build-asan "-fsanitize=address,undefined -fno-omit-frame-pointer" -DQV_API_CORE_TESTS_ONLY=OFF
export ASAN_OPTIONS=detect_leaks=1:handle_segv=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 -E '^QV_API_PythonPackage\.'
# The interpreter is not instrumented: the sanitizer runtime (and the C++ runtime whose throws it
# intercepts) is loaded before it. Leak checking is off in these processes only: it would report
# the interpreter's own memory, which it never frees at exit.
ASAN_OPTIONS=detect_leaks=0:handle_segv=0 LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 -R '^QV_API_PythonPackage\.'

echo "scripts/test.sh took $((SECONDS - started)) s"
