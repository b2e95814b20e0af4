# The two set-up commands are `make demo` and `make test`; `make` builds build/brivo.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all brivo test test-plain test-asan demo bench faults clean

all: brivo

build/CMakeCache.txt:
	cmake -S . -B build $(CMAKE_FLAGS)

brivo: build/CMakeCache.txt
	cmake --build build -j $(JOBS)

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIVO_SANITIZE=ON

test-plain: brivo
	cd build && ctest --output-on-failure -j $(JOBS)

# The sanitizer build runs everything but the megabyte transfers, which the plain build runs and
# which take minutes at the sanitizers' speed.
test-asan: build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -E BigBatch

test: test-plain test-asan

demo: brivo
	tools/demo.sh build/brivo

bench: brivo
	bench/run.sh build

# The long fault runs: every fault case over FAULT_RUNS seeds, the table in tests/e2e/FAULTS.md.
FAULT_RUNS ?= 50
FAULT_JOBS ?= 6
faults: brivo
	build/fault_runs --runs $(FAULT_RUNS) --jobs $(FAULT_JOBS) --out tests/e2e/fault_table.md \
	  --keep build/fault-runs-kept

clean:
	rm -rf build build-asan
