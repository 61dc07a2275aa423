# The two commands of the README:
#   make run   installs what is missing, builds the agent and runs it (ARGS="..." passes options)
#   make test  installs what is missing, builds every test with ASan+UBSan and runs them,
#              runs the concurrency tests again under ThreadSanitizer, then builds the
#              libFuzzer targets and runs each for a few seconds on its corpus
JOBS ?= $(shell nproc)
ARGS ?=
CMAKE_COMMON = -G Ninja -DTAVORIN_WERROR=ON

.PHONY: deps build run quick-start test test-asan test-tsan test-fuzz bench fuzz fuzz-build clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVORIN_TESTS=OFF -DTAVORIN_BENCH=OFF
	cmake --build build/release -j $(JOBS) --target tavorin-agent

run: build
	./build/release/src/agent/tavorin-agent $(ARGS)

# The README's quick start, run exactly as written there.
quick-start: build
	mkdir -p build
	awk '/^## Quick start/ { q = 1 } q && /^```sh$$/ { f = 1; next } f && /^```$$/ { exit } f' README.md > build/quick-start.sh
	bash build/quick-start.sh

test: test-asan test-tsan test-fuzz

test-asan: deps
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTAVORIN_SANITIZE=address -DTAVORIN_BENCH=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --no-tests=error --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTAVORIN_SANITIZE=thread -DTAVORIN_BENCH=OFF
	cmake --build build/tsan -j $(JOBS) --target tavorin_tsan_tests
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --no-tests=ignore --output-on-failure -j $(JOBS) -L tsan

# Builds the benchmarks (Release) into build/bench/bench/; run them one by one.
bench: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVORIN_TESTS=OFF -DTAVORIN_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# Runs the libFuzzer targets for a while each (FUZZ_SECONDS, default 60). New
# inputs go to build/fuzz/corpus; the seeds in fuzz/corpus are only read.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
fuzz: fuzz-build
	for f in build/fuzz/fuzz/fuzz_*; do \
	  name=$${f##*/fuzz_}; mkdir -p build/fuzz/corpus/$$name; \
	  $$f -max_total_time=$(FUZZ_SECONDS) build/fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

fuzz-build: deps
	CXX=$(FUZZ_CXX) cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVORIN_SANITIZE=address -DTAVORIN_FUZZ=ON -DTAVORIN_TESTS=OFF -DTAVORIN_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS)

# In the tests, a few seconds each: enough to show that every target builds and
# runs, not to search.
test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=5

clean:
	rm -rf build
