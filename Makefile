# Build, test, try and install KEMBRILO. The Debian packages each needs are
# listed in tools/packages.txt; make demo and make test install the missing
# ones first (tools/install-packages.sh, through sudo when not root).
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
DEB_BUILD  ?= build-deb
FUZZ_TIME  ?= 20
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all test demo bench fuzz format packages install install-strip uninstall deb clean

all: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEMBRILO_SANITIZE=ON

# Every test, once in the optimised build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test:
	tools/install-packages.sh test
	$(MAKE) all $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Builds only what the demo runs: the two commands and the sample-data
# generator, not the test suites.
demo:
	tools/install-packages.sh build
	$(MAKE) $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kembrilo kembrilo-export genusers
	tools/demo.sh $(BUILD)

# The Debian packages of tools/packages.txt that are missing, for building
# and testing.
packages:
	tools/install-packages.sh test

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
	clang-format -i src/*.cpp src/*.h common/*.cpp common/*.h export/*.cpp export/*.h platform/*.cpp platform/*.h platform/*/*.cpp platform/*/*.h tests/*.cpp tests/*.h tools/*.cpp bench/*.cpp bench/*.h fuzz/*.cpp fuzz/*.h

# The two commands (stripped), their manual pages, the bash completion of
# kembrilo-export and the copyright under $(DESTDIR)$(PREFIX). What was put
# there, files and the directories made for them, is recorded in the build
# directory for make uninstall.
install: all
	tools/install.sh install "$(BUILD)" "$(DESTDIR)" "$(PREFIX)"

install-strip: install

# Removes exactly what the last make install from this build put there.
uninstall:
	tools/install.sh uninstall "$(BUILD)" "$(DESTDIR)" "$(PREFIX)"

# A Debian package made with CPack in $(DEB_BUILD), from an optimised build
# with Debian's hardening flags and without the tests.
deb:
	tools/install-packages.sh build
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEMBRILO_TESTS=OFF -DKEMBRILO_DEB=ON \
		-DCMAKE_STRIP=$(CURDIR)/packaging/strip
	cmake --build $(DEB_BUILD) -j $(JOBS) --target kembrilo kembrilo-export gzipped_docs
	cd $(DEB_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
