#!/usr/bin/env bash
# The end-to-end suite with the relay under valgrind's memcheck. Any invalid
# access or use of an uninitialised value ends the relay at once with status
# 99 (so the test that caused it fails), and a definite or indirect leak at
# the relay's exit, whether through exit() or _exit(), makes that exit 99.
# Neither this nor LeakSanitizer sees what is left behind at the hand-over's
# exec; the tests that hand over check instead that no descriptor reaches
# the fallback server.
#
#   tests/e2e/under_valgrind.sh [BUILD_DIR]    a build without the sanitizers (default: build)
#
# Valgrind writes its reports to the relay's standard error (--log-fd=2):
# a log file would stay open across the hand-over's exec and reach the
# fallback server as descriptor 3. These tests are left out:
#   ClosedStdDescriptorIsNeverTakenByTheChannel starts the relay with
#     descriptor 2 closed, where valgrind must write;
#   SymlinkedRelayFindsTheFallbackBesideItsRealFile copies the program under
#     test, which is here the wrapper script;
#   QueueOfExactly32MiBIsKeptAndOneByteMoreLosesTheChannel pushes 64 MiB
#     through the relay, some 50 s under valgrind, close to its own 60 s
#     limit on a busy machine (the same paths run in the stall test with 34 MB);
#   EnvironmentPastTheSystemLimitHandsOverTheSmallestForm and
#     EnvironmentNearTheSystemLimitCutsTheParamsAndKeepsTheCalls fill the
#     environment to within a few KiB of the system's limit, which valgrind's
#     own variables may pass, and after an execve that fails with E2BIG
#     valgrind cannot go on;
#   AnUpgradeThatRemovesTheVersionFolderStillHandsOver copies the program
#     under test, as the symbolic link test does;
#   ATerminalThatPollCannotWaitOnIsWaitedOnAnotherWay preloads a poll() of its
#     own, which would reach valgrind rather than the relay;
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh valgrind
build=$(cd "${1:-build}" && pwd)
relay=$build/bin/quillmont-relay
if [ ! -x "$relay" ] || [ ! -x "$build/bin/e2e-tests" ]; then
  echo "under_valgrind.sh: build $build first" >&2
  exit 2
fi
if grep -q '^QUILLMONT_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "under_valgrind.sh: $build is a sanitizer build, which valgrind cannot run" >&2
  exit 2
fi
valgrind=$(command -v valgrind)
mkdir -p "$build/valgrind"
wrapper=$build/valgrind/quillmont-relay
# The tests give the relay an environment of their own, without PATH: every
# path in the wrapper is whole.
cat > "$wrapper" <<EOF
#!/bin/sh
exec $valgrind -q --tool=memcheck --log-fd=2 --error-exitcode=99 --exit-on-first-error=yes \\
  --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \\
  --trace-children=no $relay "\$@"
EOF
chmod +x "$wrapper"
E2E_RELAY_BIN=$wrapper ctest --test-dir "$build" --output-on-failure -j2 -L e2e -R E2e \
  -E 'ClosedStdDescriptorIsNeverTakenByTheChannel|SymlinkedRelayFindsTheFallbackBesideItsRealFile|QueueOfExactly32MiBIsKeptAndOneByteMoreLosesTheChannel|EnvironmentPastTheSystemLimitHandsOverTheSmallestForm|EnvironmentNearTheSystemLimitCutsTheParamsAndKeepsTheCalls|AnUpgradeThatRemovesTheVersionFolderStillHandsOver|ATerminalThatPollCannotWaitOnIsWaitedOnAnotherWay'
