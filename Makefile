# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
CONFIG ?= topup.toml
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: setup setup-build build build-bot build-asan build-tsan build-fuzz test-default test-asan \
	test-tsan test-fuzz format-check test run install deb fuzz bench format clean

# Everything the tests and `make run` need (scripts/setup.sh says what each use takes).
setup:
	@scripts/setup.sh test

# Only what building the bot needs: no test server, browser or compiler of the tests.
setup-build:
	@scripts/setup.sh build

build: setup
	$(BUILD_PRIORITY) cmake --preset default -DBUILD_TESTING=ON
	$(BUILD_PRIORITY) cmake --build --preset default -j $(JOBS)

# The bot alone, in the same build folder with its tests left out (make build brings them back).
build-bot: setup-build
	cmake --preset default -DBUILD_TESTING=OFF
	cmake --build --preset default -j $(JOBS)

build-asan: setup
	$(BUILD_PRIORITY) cmake --preset asan
	$(BUILD_PRIORITY) cmake --build --preset asan -j $(JOBS)

build-tsan: setup
	$(BUILD_PRIORITY) cmake --preset tsan
	$(BUILD_PRIORITY) cmake --build --preset tsan -j $(JOBS)

# The fuzz build compiles only the fuzzers; its tests replay their committed inputs.
build-fuzz: setup
	$(BUILD_PRIORITY) cmake --preset fuzz
	$(BUILD_PRIORITY) cmake --build --preset fuzz -j $(JOBS)

# Each build and its tests.
test-default: build
	ctest --preset default -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

test-fuzz: build-fuzz
	ctest --preset fuzz -j $(JOBS)

# Every C++ file as clang-format writes it (the repository's .clang-format).
format-check: setup
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

# Every build and its tests. The builds run one after another at the lowest CPU priority, and each
# build's tests start when it is done, beside the next build: the tests, which wait on servers and
# timers as much as they compute, get the CPU whenever they ask, the build what they leave. No two
# test runs overlap.
test: format-check
	@$(MAKE) --no-print-directory -j 2 PIPELINE=1 test-default test-asan test-tsan test-fuzz

ifdef PIPELINE
BUILD_PRIORITY = nice -n 19
build-asan: | build
build-tsan: | build-asan
build-fuzz: | build-tsan
test-asan: | test-default
test-tsan: | test-asan
test-fuzz: | test-tsan
endif

# Every fuzzer for FUZZ_SECONDS, keeping the new inputs (minimised) in tests/fuzz/corpus/.
fuzz: build-fuzz
	@scripts/fuzz.sh $(FUZZ_SECONDS)

run: build
	@scripts/run.sh "$(CONFIG)"

# The bot, its host library and modules, the systemd units and the examples under PREFIX (DESTDIR
# is honoured); the binary finds the rest relative to itself, so the tree may be moved
# (PREFIX/sbin/topup-bot-link-units then points the units at it and links them into systemd).
install: build-bot
	cmake --install build --prefix "$(PREFIX)"

# The Debian package, build/deb/topup-bot_<version>_amd64.deb.
deb: build-bot
	cpack --config build/CPackConfig.cmake -B build/deb

# What bench/run_all.py runs; the tests are not built for it.
BENCH_TARGETS = topup-bot telegram_stub slow_yookassa dispatch_bench memory_bench molvane tavrix

bench:
	@scripts/setup.sh bench
	cmake --preset default -DBUILD_TESTING=ON
	cmake --build --preset default -j $(JOBS) --target $(BENCH_TARGETS)
	/usr/bin/python3 bench/run_all.py

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
