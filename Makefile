# Entry points: `make deps`, `make run`, `make test`.
BUILD ?= build
SANITIZE ?= ON
WERROR ?= $(if $(CI),ON,OFF)
# A sanitizer build of the gRPC-heavy files takes up to ~2 GiB per compiler: one job per 2 GiB
# of available memory, at most one per core.
JOBS ?= $(shell c=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 2097152)}' /proc/meminfo); \
          [ "$$m" -lt 1 ] && m=1; [ "$$m" -lt "$$c" ] && echo $$m || echo $$c)

DEB_PACKAGES := cmake ninja-build g++ pkg-config \
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev \
  libspdlog-dev libfmt-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev \
  libsqlite3-dev zlib1g-dev libssl-dev libgtest-dev libgmock-dev

# The fuzz build: clang with libFuzzer (Debian's clang 14 cannot capture structured bindings).
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# A count of inputs from a fixed seed instead of a time (CI)
FUZZ_RUNS ?=

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: deps deps-fuzz build run test fuzz bench stress clean

deps: PACKAGES = $(DEB_PACKAGES)
deps-fuzz: PACKAGES = $(DEB_PACKAGES) $(FUZZ_PACKAGES)
deps deps-fuzz:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DJOLVO_SANITIZE=$(SANITIZE) -DJOLVO_WERROR=$(WERROR)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

SERVER := $(BUILD)/jolvoserver/host/jolvo_server

run: build
	@if [ -x $(SERVER) ]; then exec $(SERVER) debug; \
	else echo "make run: this build has no jolvo_server program yet (its operations and host are not built)" >&2; exit 1; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The optimised build without sanitizers; the bench prints each figure beside its baseline.
# Warnings stay warnings there: g++ 12 at -O3 reports false -Wrestrict in libstdc++ string code.
RELEASE_BUILD ?= build-release
BENCH_ROUNDS ?= 15
bench: deps
	@[ -f $(RELEASE_BUILD)/build.ninja ] || cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DJOLVO_SANITIZE=OFF -DJOLVO_WERROR=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target jolvo_bench
	$(RELEASE_BUILD)/bench/jolvo_bench $(BENCH_ROUNDS)

# Crash safety of the configuration save on the test build: STRESS_KILLS kills of a saving child.
STRESS_KILLS ?= 1000
stress: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target jolvo_stress
	$(BUILD)/bench/jolvo_stress --kills $(STRESS_KILLS)

# Every libFuzzer target for FUZZ_SECONDS on its seed corpus (fuzz/corpus/NAME).
fuzz: deps-fuzz
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOLVO_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	FUZZ_RUNS=$(FUZZ_RUNS) tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
