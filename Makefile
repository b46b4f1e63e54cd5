# The two commands of the README. Both install missing Debian packages first.
#   make run   release build, then start the daemon (ARGS="..." passes options)
#   make test  build with AddressSanitizer + UndefinedBehaviorSanitizer, run every test;
#              then build the threaded components with ThreadSanitizer, run their tests
# Also: make bench (release benchmarks), make fuzz (libFuzzer targets, clang).

JOBS ?= $(shell nproc)
# Many tests mostly wait (on time-outs, peers, the browser): with fewer than
# four cores, four at once keep them busy and the run ends sooner.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? 4 : n )))
RELEASE_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan

.PHONY: run test bench fuzz deps deps-test clean

deps:
	@./scripts/deps

# The tests add the browser tests' Chromium and fonts.
deps-test:
	@./scripts/deps test

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF

# Line tables are all the sanitizers' reports need; full debug information
# would add about a third to every compile. The tests' own sources, two thirds
# of the compile time, build unoptimised and without the undefined-behaviour
# checks of every pointer use (null, alignment, pointer overflow), whose
# static data also slowed the start of every test; the code under test keeps
# its optimisation and every check. Benchmarks run from the release build
# only (make bench), so this build leaves them out.
$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTW_TEST_CXX_FLAGS="-O0 -fno-sanitize=null,alignment,pointer-overflow"

# ThreadSanitizer cannot share a process with the sanitizers above: its own
# build, of the libraries and the tests of the components that start threads
# (TW_TSAN_TESTS in CMakeLists.txt), with the same optimisation split.
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_TSAN=ON -DTW_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTW_TEST_CXX_FLAGS="-O0"

run: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) --target tarnwick -j $(JOBS)
	./$(RELEASE_DIR)/cmd/tarnwick/tarnwick $(ARGS)

# A race or a lock-order inversion ends the process that saw it, so its test
# fails; the suppressions are for understood reports of other libraries only.
# The sanitizer slows threads down several times: TW_TIME_SCALE stretches the
# tests' real-time bounds by as much.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
  TW_TIME_SCALE=5

test: deps-test $(TEST_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 600
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@echo "benchmarks are in $(RELEASE_DIR)/bench/"

fuzz: deps
	@./scripts/deps fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DTW_FUZZ=ON -DTW_TESTS=OFF -DTW_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@echo "fuzz targets are in $(FUZZ_DIR)/fuzz/; run one on its saved inputs, stacks"
	@echo "symbolised by LLVM 19's llvm-symbolizer, with:"
	@echo "  scripts/fuzz TARGET -max_total_time=600"

clean:
	rm -rf build
