# The interface everyone uses: make demo, make test (see README.md).
BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
# End-to-end files run side by side in `make test`: they mostly wait for the
# programs they drive, so more of them than processors share the machine.
E2E_JOBS   ?= 6

.PHONY: all deps build test unit e2e demo bench bench-pipeline soak sanitize tsan fuzz format lint clean \
        armhf test-armhf install deb fleet

all: build

deps:
	@./tools/install-deps.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The resource spec gives the unit tests one slot per processor and the
# end-to-end files E2E_JOBS slots of their own; ctest runs as many tests at
# once as both allow.
RESOURCES = $(BUILD)/ctest-resources.json

test: deps build
	printf '{"version":{"major":1,"minor":0},"local":[{"cpus":[{"id":"0","slots":%s}],"e2e":[{"id":"0","slots":%s}]}]}\n' \
	  $(JOBS) $(E2E_JOBS) > $(RESOURCES)
	ctest --test-dir $(BUILD) --output-on-failure -j $$(($(JOBS) + $(E2E_JOBS))) \
	  --resource-spec-file $(abspath $(RESOURCES))

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '^e2e_'

e2e: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(E2E_JOBS) -R '^e2e_'

demo: deps build
	@./tools/demo.sh $(BUILD)

bench: deps
	$(MAKE) build CMAKE_ARGS="$(CMAKE_ARGS) -DTALVERN_BENCH=ON"
	$(BUILD)/bench/talvern_bench $(BENCH_ARGS)

# Job propagation and nonce-to-submit latency of the whole pipeline, with
# the emulator's timing on, and register accesses per chain idle and mining
# (about two and a half minutes). CHAINS: hash boards of four chips; the
# default stays 2 as before, the soak run's figure is CHAINS=4.
CHAINS ?= 2
bench-pipeline: deps build
	python3 bench/pipeline_latency.py --build $(BUILD) --chains $(CHAINS) \
	  $(if $(API_POLL),--api-poll $(API_POLL)) \
	  $(if $(METRICS_POLL),--metrics-poll $(METRICS_POLL))

# A soak run with scheduled faults and full accounting (docs/developers.md):
# SOAK_SECONDS (default 3600), SOAK_CHAINS, SOAK_CHIPS, SOAK_SEED. The report
# and the picture go to $(BUILD)/soak. Debian's Python: it has matplotlib.
soak: deps build
	/usr/bin/python3 tools/soak.py --build $(BUILD)

# N emulated machines with their daemons, one test pool and a Prometheus
# server scraping them all; FLEET_SECONDS stops it (default: Ctrl-C).
FLEET ?= 8
fleet: deps build
	python3 tools/fleet.py --build $(BUILD) --machines $(FLEET) --seconds $${FLEET_SECONDS:-0}

# Address and undefined-behaviour sanitizers over the whole test run.
sanitize: deps
	$(MAKE) build BUILD=build-asan CMAKE_ARGS="-DTALVERN_SANITIZE=address,undefined -DTALVERN_BENCH=OFF"
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: deps
	$(MAKE) build BUILD=build-tsan CMAKE_ARGS="-DTALVERN_SANITIZE=thread -DTALVERN_BENCH=OFF"
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer targets; FUZZ_SECONDS per target (default 60); FUZZ_TARGETS picks
# some of them by name (for example FUZZ_TARGETS="vbk ae").
fuzz:
	TALVERN_FUZZ_DEPS=1 ./tools/install-deps.sh
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTALVERN_FUZZ=ON -DTALVERN_TESTS=OFF -DTALVERN_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	./tools/run-fuzzers.sh build-fuzz $${FUZZ_SECONDS:-60} $(FUZZ_TARGETS)

# The controller's build: 32-bit ARM (Cortex-A9, hard float) with Debian's
# cross toolchain; its tests run under user-mode emulation (see docs/developers.md).
ARMHF_BUILD ?= build-armhf
QEMU_ARM    ?= qemu-arm

armhf:
	TALVERN_ARMHF_DEPS=1 ./tools/install-deps.sh
	cmake -S . -B $(ARMHF_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVERN_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ARMHF_BUILD) -j $(JOBS)

test-armhf: armhf
	TALVERN_RUNNER="$(QEMU_ARM)" ctest --test-dir $(ARMHF_BUILD) --output-on-failure -j $(JOBS) \
	  -E '^e2e_' --timeout 900
	TALVERN_RUNNER="$(QEMU_ARM)" TALVERN_TIME_SCALE=4 TALVERN_BUILD_DIR=$(abspath $(ARMHF_BUILD)) \
	  TALVERN_SOURCE_DIR=$(CURDIR) pytest-3 -q -p no:cacheprovider tests/e2e/test_mining.py tests/e2e/test_install.py

# Installs the programs of INSTALL_BUILD (by default the controller's build),
# the service and the settings; honours DESTDIR and PREFIX.
INSTALL_BUILD ?= $(ARMHF_BUILD)
PREFIX        ?= /usr/local

install:
	DESTDIR="$(DESTDIR)" PREFIX="$(PREFIX)" ./tools/install.sh $(INSTALL_BUILD)

# Debian packages (talvern, talvern-emulator) for this machine and for the
# controller, built from a copy of the tree and checked by lintian, into
# DEB_DIR; the armhf ones are cross-built with the toolchain of make armhf.
DEB_DIR   ?= $(BUILD)/deb
DEB_ARCHS ?= $(shell dpkg --print-architecture) armhf

deb:
	TALVERN_ARMHF_DEPS=1 ./tools/install-deps.sh
	JOBS=$(JOBS) ./tools/build-debs.sh $(DEB_DIR) $(DEB_ARCHS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# clang-tidy reads each file alone, so it takes the compile commands of a
# configuration without the unity build (configured only, never built).
lint:
	cmake -S . -B $(BUILD)-lint -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVERN_UNITY=OFF $(CMAKE_ARGS) >/dev/null
	git diff --name-only --diff-filter=AM HEAD -- '*.cpp' | xargs -r clang-tidy -p $(BUILD)-lint --quiet

clean:
	rm -rf build build-asan build-tsan build-fuzz build-armhf
