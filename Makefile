# Entry points. `make run` installs and builds only what the program needs, then starts it;
# `make test` adds the test toolchain and runs every test.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

# Let ccache share results between clones of the repository.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Lets ccache cache the compilations that use a precompiled header (the build's launcher sets the same).
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

# An undefined-behaviour report ends the sanitized run that made it, so it fails the target.
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: setup setup-test configure configure-test program build run test test-unit test-leaks test-ubsan test-tsan test-fuzz fuzz-sql test-ui bench clean

# The program's packages only.
setup:
	bash scripts/setup.sh program

# The program's packages and everything the tests need.
setup-test:
	bash scripts/setup.sh test

# Keeps the test binaries on when an earlier `make test` turned them on.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

configure-test: setup-test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_TESTS=ON

# The desktop program and what it links, nothing else.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target vel-dorn

# Everything: the program, every test binary and the test host.
build: configure-test
	cmake --build $(BUILD) -j $(JOBS)

run: program
	bash scripts/run.sh $(BUILD)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-fuzz: setup-test
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The differential SQL fuzz target alone, explored for FUZZ_SECONDS (make fuzz-sql FUZZ_SECONDS=600).
fuzz-sql: setup-test
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) sql_diff_fuzz

test-ui: build
	bash scripts/ui-test.sh $(BUILD)

# The parser's tests under AddressSanitizer and LeakSanitizer with g++ (its error paths once leaked
# only under g++'s code generation, which the clang-built fuzz targets cannot show).
SAN_BUILD ?= build-asan
test-leaks: setup-test
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_TESTS=ON -DVANTU_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS) --target vantu_parser_tests
	cd $(SAN_BUILD) && $(UBSAN_ENV) ctest --output-on-failure -R '^vantu_parser_tests$$'

# The storage tests (pager, B-tree, log, page encryption) and the scalar function bodies (the
# LIKE and GLOB matchers among them) in the same sanitized build: an undefined-behaviour report
# fails the run.
test-ubsan: setup-test
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_TESTS=ON -DVANTU_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS) --target vantu_storage_tests vantu_functions_tests
	$(UBSAN_ENV) $(SAN_BUILD)/engine/vantu_storage_tests
	$(UBSAN_ENV) $(SAN_BUILD)/engine/vantu_functions_tests --gtest_filter='ScalarBodies.*'

# The MVCC store's tests that run transactions on threads, under ThreadSanitizer (a report fails
# the run).
TSAN_BUILD ?= build-tsan
test-tsan: setup-test
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_TESTS=ON -DVANTU_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target vantu_mvcc_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/engine/vantu_mvcc_tests --gtest_filter='MvccModel.ConcurrentHistory*:MvStore.CollectorAndWritersRace:IndexEntries.WritersReadersAndCollectorOnThreads:MvccDurability.ConcurrentCommits*:MvccCheckpoint.ConcurrentWriters*:MvStore.SequenceBookkeepingOnThreads'

test: test-unit test-leaks test-ubsan test-tsan test-fuzz test-ui

# Benchmarks (not part of `make test`): the engine side by side with libsqlite3 (whole workloads, then
# per-statement cost), the storage layer against libsqlite3 (BENCH_ARGS passes options, e.g. --reps 3), page encryption against plaintext, vector distance kernels, the skip map, and the program's cold
# start (time to first paint) under Xvfb, the table page command beside libsqlite3 on a 1,000,000-row table, and the cost a
# materialized view adds to each write of a table it reads, a transaction larger than the page cache (time, peak memory and
# log size beside libsqlite3), single-row full-text index writes in one transaction (with their growth exponent), and
# decision-support joins on an order-processing schema at two scales, and everyday work the others leave out (workload_bench).
# The side-by-side benches run against Debian's libsqlite3 and again against the newest release in
# ../shared/peers/ (left out, with a line saying so, where that folder is missing). Each bench's command line, date and load
# average, its output and the total wall time also go to $(BUILD)/bench-results.txt.
BENCHES := engine_bench sql_bench storage_bench vantu_encryption_bench vector_distance_bench skiplist_bench veldorn_cold_start table_page_bench matview_bench big_tx_bench fts_write_bench tpch_bench workload_bench
bench: configure-test
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCHES)
	bash bench/run_benches.sh $(BUILD) $(BUILD)/bench-results.txt $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SAN_BUILD) $(TSAN_BUILD)
