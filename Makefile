# Quick start: `make run` serves a demo folder; `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVA3S_WERROR=ON
PORT ?= 8766
WEB_PORT ?=

.PHONY: all deps deps-run build tool test test-asan test-tsan fuzz fuzz-check fuzz-long fuzz-coverage format format-check run demo bench clean

all: build

deps:
	@scripts/install-deps

# What `make run` needs, and no more: the tests' browsers and tools wait for
# `make test`.
deps-run:
	@scripts/install-deps --run

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The unit tests again, all in one process in a random order: none may rely
# on what another test left behind. The seed is printed to repeat a failure.
test-shuffle: build
	$(BUILD)/tests/dova3s_tests --gtest_shuffle

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DDOVA3S_SANITIZE=address,undefined -DDOVA3S_BENCH=OFF >/dev/null
	@cmake --build build-asan -j$(JOBS) --target dova3s_tests
	ctest --test-dir build-asan --output-on-failure -j$(JOBS) -R '^[A-Z][A-Za-z0-9]*\.' -E '^Abi\.'

# The unit tests again under ThreadSanitizer: every suite that starts a
# thread or a server (lifecycle, connections, streaming, conversations),
# not only the ones named for concurrency.
test-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DDOVA3S_SANITIZE=thread -DDOVA3S_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target dova3s_tests
	ctest --test-dir build-tsan --output-on-failure -j$(JOBS) -R '^[A-Z][A-Za-z0-9]*\.' -E '^Abi\.'

# The libFuzzer targets (clang, ASan+UBSan); fuzz/run explains the modes.
FUZZ_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDOVA3S_FUZZ=ON \
  -DDOVA3S_BENCH=OFF -DBUILD_TESTING=OFF
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 4
fuzz: deps
	@cmake -S . -B build-fuzz $(CMAKE_FLAGS) $(FUZZ_FLAGS) -DDOVA3S_SANITIZE=address,undefined >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_conn fuzz_resolve fuzz_client fuzz_txt fuzz_soap fuzz_ssdp

# Replays the corpora and fuzzes each target for FUZZ_SECONDS (CI).
fuzz-check: fuzz
	fuzz/run check build-fuzz $(FUZZ_SECONDS)

# A long campaign: make fuzz-long FUZZ_SECONDS=3600 FUZZ_WORKERS=8
fuzz-long: fuzz
	fuzz/run long build-fuzz $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# Line coverage of the library over the corpora (and a long run's finds).
fuzz-coverage: deps
	@cmake -S . -B build-fuzz-cov $(CMAKE_FLAGS) $(FUZZ_FLAGS) -DDOVA3S_COVERAGE=ON >/dev/null
	@cmake --build build-fuzz-cov -j$(JOBS) --target fuzz_conn fuzz_resolve fuzz_client fuzz_txt fuzz_soap fuzz_ssdp
	@cp -r build-fuzz/fuzz-corpus-* build-fuzz-cov/ 2>/dev/null || true
	fuzz/run coverage build-fuzz-cov

# Every C and C++ file in the style of .clang-format.
FORMAT_FILES = $(shell git ls-files '*.c' '*.cc' '*.h')
format: deps
	@clang-format -i $(FORMAT_FILES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_FILES)

# The library and the three tools, not the tests, so that a first run is
# quick; the build prints nothing unless it fails.
tool: deps-run
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@echo "building the library, dova3s-serve, dova3s-get, dova3s-mount and dova3s-web..."
	@cmake --build $(BUILD) -j$(JOBS) --target dova3s-tools >/dev/null

demo:
	@scripts/make-demo $(BUILD)/demo

# The demo served by dova3s-serve, with dova3s-web's page beside it.
run: tool
	@PORT=$(PORT) WEB_PORT=$(WEB_PORT) scripts/run-demo $(BUILD)

bench: build
	bench/run-all $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-fuzz-cov
