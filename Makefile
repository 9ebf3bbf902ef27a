# Build, test and try KEMBRILO. Needs cmake, ninja, g++, libgtest-dev,
# libncurses-dev, libcups2-dev, tmux, xvfb, xterm and xdotool, and for the
# printing tests cups-daemon and cups-client (see README.md).
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 20
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all test demo bench fuzz format install clean

all: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEMBRILO_SANITIZE=ON

# Every test, once in the optimised build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: all $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo: all
	tools/demo.sh $(BUILD)

bench:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEMBRILO_TESTS=OFF -DKEMBRILO_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	tools/bench.sh $(BENCH_BUILD)

# libFuzzer targets of the search, the output and the settings loader, each
# run for FUZZ_TIME seconds on its corpus in $(FUZZ_BUILD)/corpus. Needs clang.
fuzz:
	@if ! command -v clang++ >/dev/null 2>&1; then \
		echo "make fuzz: clang++ not found; nothing fuzzed"; exit 0; fi; \
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEMBRILO_TESTS=OFF -DKEMBRILO_FUZZ=ON && \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) && \
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

format:
	clang-format -i src/*.cpp src/*.h common/*.cpp common/*.h export/*.cpp export/*.h platform/*.cpp platform/*.h tests/*.cpp tests/*.h tools/*.cpp bench/*.cpp bench/*.h fuzz/*.cpp fuzz/*.h

# The two commands and their manual pages under $(DESTDIR)$(PREFIX).
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
