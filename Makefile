# Entry points. `make run` sets everything up and starts the program; `make test` runs every test.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

# Let ccache share results between clones of the repository.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup configure build run test test-unit test-fuzz test-ui bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-fuzz: setup
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-ui: setup
	bash scripts/ui-test.sh

test: test-unit test-fuzz test-ui

# Benchmarks against libsqlite3 (not part of `make test`); BENCH_ARGS passes options, e.g. --reps 3.
BENCHES := storage_bench vantu_encryption_bench vector_distance_bench
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCHES)
	$(BUILD)/bench/storage_bench $(BENCH_ARGS)
	$(BUILD)/bench/encryption/vantu_encryption_bench
	$(BUILD)/bench/vector_distance_bench

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
