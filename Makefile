# The two commands of the README: `make demo` and `make test`. Both install what is
# missing (Debian packages, as root) and build what is out of date.
#   BUILD       the build folder (build)
#   JOBS        how many compile and test jobs run at once (every core)
#   CTEST_ARGS  more arguments for ctest, e.g. CTEST_ARGS="-R lenscal" or "-L threads"
#   PREFIX      where `make install` installs (/usr/local)
BUILD      ?= build
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=
PREFIX     ?= /usr/local

.PHONY: all deps build demo test check-peers test-asan test-tsan bench bench-asan fuzz format clean install

all: build

deps:
	scripts/install-deps.sh

build: deps
	JOBS=$(JOBS) scripts/build.sh $(BUILD)

# Only the programs the demo runs are built, so a new user sees the result soonest
# (scripts/tests/demo_targets_test.py checks that this list matches scripts/demo.sh).
DEMO_TARGETS = ply2klmesh klimg2exr klimg_sample lensprobe lenscal image_dump kdenoise kelodr_check kelocef_demo_host KfS2017

demo: deps
	JOBS=$(JOBS) scripts/build.sh $(BUILD) --target $(DEMO_TARGETS)
	scripts/demo.sh $(BUILD)

# Every test runs once: a test that can fail without a fault in the product is itself a fault to
# mend, and a second try would hide it (docs/DEVELOPING.md).
test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure -LE slow $(CTEST_ARGS)

# Every test under the address and undefined-behaviour sanitizers.
test-asan: deps
	JOBS=$(JOBS) scripts/build.sh build-asan -DKELO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest -j$(JOBS) --output-on-failure -LE slow $(CTEST_ARGS)

# The concurrency tests (label "threads") under ThreadSanitizer.
test-tsan: deps
	JOBS=$(JOBS) scripts/build.sh build-tsan -DKELO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest -j$(JOBS) --output-on-failure -L threads $(CTEST_ARGS)

# Thousands of seeded valid files, each read by the tree and by an independent peer.
check-peers: build
	scripts/check-peers-images.sh $(BUILD)

bench: deps
	JOBS=$(JOBS) scripts/build.sh build-bench -DKELO_BENCH=ON -DKELO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	scripts/run-benchmarks.sh build-bench

# What `make bench` runs, under the address and undefined-behaviour sanitizers at small sizes:
# fails on any report and on anything a benchmark leaves in its TMPDIR; the logs stay in
# build-bench-asan/bench-sanitized/ (scripts/run-benchmarks-sanitized.sh).
bench-asan: deps
	JOBS=$(JOBS) scripts/build.sh build-bench-asan -DKELO_BENCH=ON -DKELO_BUILD_TESTS=OFF -DKELO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
	scripts/run-benchmarks-sanitized.sh build-bench-asan

fuzz:
	scripts/install-deps.sh debian-packages-fuzz.txt
	JOBS=$(JOBS) scripts/build.sh build-fuzz -DKELO_FUZZ=ON -DKELO_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# The programs, the libraries with their side files, the pkg-config file and the CMake package
# of the bridge library's C interface, under PREFIX (README: Installing).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-bench-asan build-fuzz
