# One entry for building, testing, the end-to-end demo and the benchmark.
#   make demo   install what is missing, build, run the relay end to end with simulated peers
#   make test   install what is missing, build, run every test (all of them under UBSan, then
#               the native ones under ASan+UBSan and TSan, then the fuzz targets)
#   make build  install what is missing and build the relay, its simulators and tests
#   make bench  speed and memory, side by side with baselines
#   make package  the Debian package of the relay (with its sample configuration and systemd unit)
#   make fuzz   every libFuzzer target under ASan+UBSan for FUZZ_SECONDS each (default 300)
#   make soak   the relay under load and misbehaving peers for SOAK_SECONDS (default 120)

JOBS ?= $(shell nproc)
BUILD ?= build/release
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
TEST_JOBS ?= 2

.PHONY: deps build test test-plain test-thread-safety test-asan test-tsan test-ubsan test-fuzz fuzz fuzz-build demo bench package soak clean

deps:
	@tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: test-ubsan test-asan test-tsan test-fuzz
	@echo "all tests passed"

# Every test, SCTP ones included, once, under UndefinedBehaviorSanitizer, which (unlike ASan and
# TSan) also runs inside user-mode Linux: one build serves both kinds of test. TEST_JOBS tests run
# at once; each SCTP test boots a sandbox of its own and spends much of its time waiting.
test-ubsan: deps
	cmake -S . -B build/ubsan -DCMAKE_BUILD_TYPE=Debug -DPLUGIN_SANITIZE_UNDEFINED=ON >/dev/null
	cmake --build build/ubsan -j $(JOBS)
	cd build/ubsan && ctest --output-on-failure -j $(TEST_JOBS)

# Every test on the plain build, the one that make demo, make bench and make package use.
test-plain: build
	cd $(BUILD) && ctest --output-on-failure

# The relay built with clang's thread-safety analysis (-Wthread-safety -Werror): every access
# to annotated state holds its lock. Compiling is the check. make test has it done by the fuzz
# build, which compiles the relay with clang anyway.
test-thread-safety: deps
	CC=clang CXX=clang++ cmake -S . -B build/thread-safety -DCMAKE_BUILD_TYPE=Debug -DPLUGIN_THREAD_SAFETY=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build build/thread-safety -j $(JOBS) --target plugin

# The native tests once more under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DPLUGIN_SANITIZE_ADDRESS=ON -DPLUGIN_TEST_SET=native >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -L native

# The threaded native tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DPLUGIN_SANITIZE_THREAD=ON -DPLUGIN_TEST_SET=native >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -L native

# The libFuzzer targets of tests/fuzz, built with clang under ASan+UBSan, with the relay itself
# under clang's thread-safety analysis (as test-thread-safety does).
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUGIN_FUZZ=ON -DPLUGIN_THREAD_SAFETY=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target plugin fuzz_targets

fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) tools/fuzz/run-fuzz build/fuzz $(FUZZ_SECONDS)

# A short fuzz run of every target, part of make test.
test-fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) tools/fuzz/run-fuzz build/fuzz 30

# The build's own lines go to a file, so that the account of the run comes first on screen;
# a failed build shows its last lines.
demo: deps
	@echo "make demo: building the relay and its simulators (lines in $(BUILD)/build.log)"
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) && \
	   cmake --build $(BUILD) -j $(JOBS); } >$(BUILD)/build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/build.log >&2; echo "make demo: the build failed; see $(BUILD)/build.log" >&2; exit 1; }
	tools/demo/run-demo $(BUILD)

# The soak run inside the SCTP sandbox (make test runs it for 30 s, as the test e2e/soak_sctp_test).
SOAK_SECONDS ?= 120
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) tools/uml-run bash tests/e2e/soak_sctp_test.sh $(BUILD)

bench: build
	tools/bench/run-bench $(BUILD)

# The Debian package (relay, sample configuration, systemd unit) into $(BUILD)/packages.
package: build
	cd $(BUILD) && cpack -G DEB -B packages
	@ls $(BUILD)/packages/*.deb

clean:
	rm -rf build
