# Entry points: `make deps`, `make run`, `make test`.
BUILD ?= build
# The optimised build without sanitizers: `make run` and `make bench`.
RELEASE_BUILD ?= build-release
SANITIZE ?= ON
WERROR ?= $(if $(CI),ON,OFF)
# A sanitizer build of the gRPC-heavy files takes up to ~1.2 GiB per compiler and ~1.5 GiB per
# test link: one job per 2 GiB of available memory, at most one per core.
JOBS ?= $(shell c=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 2097152)}' /proc/meminfo); \
          [ "$$m" -lt 1 ] && m=1; [ "$$m" -lt "$$c" ] && echo $$m || echo $$c)

DEB_PACKAGES := cmake ninja-build g++ pkg-config \
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev \
  libspdlog-dev libfmt-dev libyaml-cpp-dev libcli11-dev nlohmann-json3-dev \
  libsqlite3-dev sqlite3 zlib1g-dev libssl-dev libgtest-dev libgmock-dev

# The fuzz build: clang with libFuzzer (Debian's clang 14 cannot capture structured bindings).
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# A count of inputs from a fixed seed instead of a time (CI)
FUZZ_RUNS ?=

# A compiler cache where the machine has one (rebuilds of other checkouts and CI's fresh clone).
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: deps deps-fuzz build run test tsan fuzz bench stress clean

deps: PACKAGES = $(DEB_PACKAGES)
deps-fuzz: PACKAGES = $(DEB_PACKAGES) $(FUZZ_PACKAGES)
deps deps-fuzz:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(LAUNCHER) \
	  -DJOLVO_SANITIZE=$(SANITIZE) -DJOLVO_WERROR=$(WERROR)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The optimised build (shared with the bench) on the default simulated machine, made when there
# is none; the server's log lines go to the log folder of the machine's C: drive.
RUN_SERVER = $(RELEASE_BUILD)/jolvoserver/host/jolvo_server
RUN_SIM = $(RELEASE_BUILD)/tools/jolvo-sim/jolvo-sim
# PORT=N serves another port than 50056 (jolvoctl then needs --daemon-port N).
PORT ?=
run: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target jolvo_server jolvo-sim jolvoctl
	@$(RUN_SIM) show >/dev/null 2>&1 || $(RUN_SIM) init
	@m=$${JOLVO_MACHINE:-$${XDG_DATA_HOME:-$${HOME:?is unset: set JOLVO_MACHINE for the machine folder}/.local/share}/jolvo/machine}; \
	echo "jolvo_server debug on port $(or $(PORT),50056) and the machine in $$m; log: $$m/drives/C/Program Files/Tessaradisk/logs/jolvo_server.log; Ctrl+C stops it"
	exec $(RUN_SERVER) debug $(if $(PORT),-p $(PORT))

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test under ThreadSanitizer (its own RelWithDebInfo build, without AddressSanitizer). The
# uninstrumented system libraries are named in the suppressions; each process writes its reports
# to TSAN_REPORTS, and any report with a frame in our sources fails the run, including those of
# servers the tests start (a report alone does not fail its test: exitcode=0, the check decides),
# unless its two racing frames are in gRPC's hands (tools/tsan/check-reports says which).
# A program a test runs as another user writes its reports where that user may (the reachable copy
# of tests/support/other_user.h), and they join TSAN_REPORTS when the copy goes.
# TSAN_SKIP (a CTest regex) leaves cases out by name; none is left out today. TSAN_ONLY (a CTest
# regex) runs only the cases it names.
# Warnings stay warnings there: ThreadSanitizer's -Wtsan notes the fences it cannot see (see
# cmake/warnings.cmake); the sanitizer build and the optimised build hold the others to errors in CI.
TSAN_BUILD ?= build-tsan
TSAN_REPORTS = $(CURDIR)/$(TSAN_BUILD)/tsan-reports
TSAN_SKIP ?=
TSAN_ONLY ?=
TSAN_OPTIONS_RUN = suppressions=$(CURDIR)/tools/tsan/suppressions.txt log_path=$(TSAN_REPORTS)/report exitcode=0 \
  second_deadlock_stack=1 history_size=4
tsan: deps
	@[ -f $(TSAN_BUILD)/build.ninja ] || cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
	  -DJOLVO_SANITIZE=OFF -DJOLVO_TSAN=ON -DJOLVO_WERROR=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="$(TSAN_OPTIONS_RUN)" ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  $(if $(TSAN_SKIP),-E '$(TSAN_SKIP)') $(if $(TSAN_ONLY),-R '$(TSAN_ONLY)'); rc=$$?; \
	  $(CURDIR)/tools/tsan/check-reports $(TSAN_REPORTS) $(CURDIR) $(CURDIR)/$(TSAN_BUILD) && exit $$rc

# The optimised build without sanitizers; the bench prints each figure beside its baseline.
# Warnings are errors there in CI, as in the sanitizer build.
BENCH_ROUNDS ?= 15
$(RELEASE_BUILD)/build.ninja: | deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) -DJOLVO_SANITIZE=OFF -DJOLVO_WERROR=$(WERROR)

bench: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target jolvo_bench
	$(RELEASE_BUILD)/bench/jolvo_bench $(BENCH_ROUNDS)

# (a) STRESS_KILLS kills of a child saving the configuration, (b) load on a running server, (c) a
# driver failure at each step of three operations (STRESS_FAULT_STEPS steps of each when set),
# (d) STRESS_SERVER_KILLS kills of the running server during DG/VD operations and a rebuild, (e)
# STRESS_FULL_ROUNDS rounds of the same loop with the configuration file's writes refused at times.
# STRESS_PARTS picks parts by letter ("ac"). The full run uses the optimised build, as it runs in
# production; STRESS_BUILD=$(BUILD) runs it on the sanitizer build (CI's short run).
STRESS_BUILD ?= $(RELEASE_BUILD)
STRESS_KILLS ?= 1000
STRESS_FAULT_STEPS ?=
STRESS_SERVER_KILLS ?= 50
STRESS_FULL_ROUNDS ?= 10
STRESS_PARTS ?= all
stress: deps $(STRESS_BUILD)/build.ninja
	cmake --build $(STRESS_BUILD) -j $(JOBS) --target jolvo_stress
	$(STRESS_BUILD)/bench/jolvo_stress --part $(STRESS_PARTS) --kills $(STRESS_KILLS) \
	  --server-kills $(STRESS_SERVER_KILLS) --full-rounds $(STRESS_FULL_ROUNDS) \
	  $(if $(STRESS_FAULT_STEPS),--fault-steps $(STRESS_FAULT_STEPS))

# Every libFuzzer target for FUZZ_SECONDS on its seed corpus (fuzz/corpus/NAME).
fuzz: deps-fuzz
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) -DJOLVO_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	FUZZ_RUNS=$(FUZZ_RUNS) tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
