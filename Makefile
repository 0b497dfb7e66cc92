# Entry points. `make` builds, `make run` runs the main job (trnsim),
# `make test` builds and runs the whole suite,
# `make test-asan` / `make test-tsan` do the same under the sanitizers, each
# configuration in its own build folder.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

PREFIX ?= /usr/local

.PHONY: all deps build run test test-asan test-tsan bench livedb soak soak-ci soak-real fuzz fuzz-build fuzz-ci fuzz-coverage install clean

all: build

deps:
	@sh tools/ensure-deps.sh

build/build.ninja: | deps
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

# The main job: backups of a live device, verified against the freeze oracle.
run: build
	./build/trnsim

# With clang present the fuzzing configuration is built too, so that the
# suite's fuzz_corpus test runs the seed corpus (else it is skipped).
HAVE_CLANG := $(shell command -v clang++ >/dev/null 2>&1 && echo yes)

test: build $(if $(HAVE_CLANG),fuzz-build)
	ctest --test-dir build -j $(JOBS) --output-on-failure --timeout 300

build-asan/build.ninja: | deps
	cmake -S . -B build-asan -G Ninja -DTRN_SANITIZE=asan $(CMAKE_FLAGS)

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan -j $(JOBS) --output-on-failure --timeout 600

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan -G Ninja -DTRN_SANITIZE=tsan $(CMAKE_FLAGS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir build-tsan -j $(JOBS) --output-on-failure --timeout 600

# The full benchmark (a few minutes), every figure on the RAM disk and on the
# device model: its table on stdout, the figures in build/bench/results.json
# and their chart in build/bench/results.svg (with gnuplot); the repository on
# Ceph against the directory in build/bench/results_ceph.svg when measured.
bench: build
	mkdir -p build/bench
	build/trn_bench --out build/bench/results.json
	@if command -v gnuplot >/dev/null 2>&1; then \
		gnuplot -e "stem='build/bench/results'" bench/chart.gp && echo "chart: build/bench/results.svg"; \
		if grep -qv '^#' build/bench/results_ceph.dat 2>/dev/null; then \
			gnuplot -e "stem='build/bench/results'" bench/chart_ceph.gp && \
			echo "chart: build/bench/results_ceph.svg"; fi; \
	else echo "note: no gnuplot, no chart (tools/ensure-deps.sh installs gnuplot-nox as root)" >&2; fi

# The live-database check at length: SQLite and PostgreSQL writing on trnd's
# partition through a chain of LIVEDB_POINTS backups (default 20), every
# point restored and checked; its figures at the end (make test runs 3).
LIVEDB_POINTS ?= 20
livedb: build
	LIVEDB_POINTS=$(LIVEDB_POINTS) ./build/trnd_livedb_test --gtest_filter='LiveDbTest.*'

# The seeded chaos soak: `make soak DURATION=600 SEED=1234` (SEED defaults
# to one from the clock; the run prints it). SOAK_FLAGS adds options.
DURATION ?= 600
SEED ?=
SOAK_FLAGS ?=
soak: build
	./build/trn_soak --duration $(DURATION) $(if $(SEED),--seed $(SEED)) $(SOAK_FLAGS)

# The real-mode chaos soak (root only; skips with one line otherwise): a real
# trnd with ext4 on two disks, writers, backups restored and checked, and
# seeded kills, outside thaws and restarts: `make soak-real DURATION=3600
# SEED=7`. SOAK_BACKUP picks the backup step (file: trnctl's export files;
# repo: restore points in a repository, verified at the end).
soak-real: build
	bash tools/soak/soak-real.sh build $(DURATION) $(SEED)

# CI's short soaks: a minute each in the normal build and under both
# sanitizers (the sanitizer folders as test-asan and test-tsan make them).
# Each build has a seed of its own, so that a failure names its seed and
# runs again the same way; SEED= overrides all three.
SOAK_CI_DURATION ?= 60
soak-ci: build build-asan/build.ninja build-tsan/build.ninja
	cmake --build build-asan -j $(JOBS) --target trn_soak
	cmake --build build-tsan -j $(JOBS) --target trn_soak
	./build/trn_soak --duration $(SOAK_CI_DURATION) --seed $(or $(SEED),1) $(SOAK_FLAGS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		./build-asan/trn_soak --duration $(SOAK_CI_DURATION) --bound 180 --seed $(or $(SEED),2) $(SOAK_FLAGS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		./build-tsan/trn_soak --duration $(SOAK_CI_DURATION) --bound 240 --readers 2 --raw-writers 2 \
		--seed $(or $(SEED),3) $(SOAK_FLAGS)

# trnd, trnctl and the systemd unit of trnd under $(PREFIX) (default /usr/local).
install: build
	cmake -S . -B build -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build -j $(JOBS)
	cmake --install build

# The control interface under libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/: `make fuzz FUZZ_SECONDS=600`.
# New inputs go to build-fuzz/corpus/; the seeds in fuzz/corpus/ stay as they
# are. FUZZ_FLAGS adds libFuzzer options (-jobs=4, -seed=N, ...).
FUZZ_SECONDS ?= 600
FUZZ_FLAGS ?=
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build-fuzz/build.ninja: | deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DTRN_SANITIZE=asan -DTRN_FUZZ=ON $(CMAKE_FLAGS)

fuzz-build: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target control_fuzz

fuzz: fuzz-build
	mkdir -p build-fuzz/corpus build-fuzz/artifacts
	$(FUZZ_ENV) ./build-fuzz/control_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=120 -rss_limit_mb=4096 -max_len=2048 \
		-artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 $(FUZZ_FLAGS) build-fuzz/corpus fuzz/corpus

# CI's bounded random run (a minute).
FUZZ_CI_SECONDS ?= 60
fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_CI_SECONDS)

# Line and branch coverage of control/ over the corpora (build-fuzz-cov/,
# clang's source-based coverage): the inputs of make fuzz and the seeds.
build-fuzz-cov/build.ninja: | deps
	cmake -S . -B build-fuzz-cov -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTRN_FUZZ=ON \
		-DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
		-DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" $(CMAKE_FLAGS)

fuzz-coverage: deps build-fuzz-cov/build.ninja
	cmake --build build-fuzz-cov -j $(JOBS) --target control_fuzz
	rm -rf build-fuzz-cov/prof && mkdir -p build-fuzz-cov/prof build-fuzz/corpus
	LLVM_PROFILE_FILE=build-fuzz-cov/prof/%p.profraw ./build-fuzz-cov/control_fuzz -runs=0 build-fuzz/corpus fuzz/corpus
	llvm-profdata merge -sparse build-fuzz-cov/prof/*.profraw -o build-fuzz-cov/prof/all.profdata
	llvm-cov report ./build-fuzz-cov/control_fuzz -instr-profile=build-fuzz-cov/prof/all.profdata control/*.cpp

clean:
	rm -rf build build-asan build-tsan build-fuzz build-fuzz-cov
