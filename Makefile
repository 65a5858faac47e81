# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
CONFIG ?= topup.toml
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: setup setup-build build build-bot build-asan build-tsan build-fuzz format-check test run \
	install deb fuzz bench format clean

# Everything the tests and `make run` need (scripts/setup.sh says what each use takes).
setup:
	@scripts/setup.sh test

# Only what building the bot needs: no test server, browser or compiler of the tests.
setup-build:
	@scripts/setup.sh build

build: setup
	cmake --preset default -DBUILD_TESTING=ON
	cmake --build --preset default -j $(JOBS)

# The bot alone, in the same build folder with its tests left out (make build brings them back).
build-bot: setup-build
	cmake --preset default -DBUILD_TESTING=OFF
	cmake --build --preset default -j $(JOBS)

build-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

build-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# The fuzz build compiles only the fuzzers; its tests replay their committed inputs.
build-fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Every C++ file as clang-format writes it (the repository's .clang-format).
format-check: setup
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

test: format-check build build-asan build-tsan build-fuzz
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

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
