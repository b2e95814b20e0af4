# The two set-up commands are `make demo` and `make test`; `make` builds build/brivo and
# build/brivo_cable, and neither it nor `make install` needs a test framework: only the targets
# that build or run the tests (tests, test, test-plain, test-asan) switch BRIVO_TESTS on.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# make install puts the program, the cable and their manual pages under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
INSTALL ?= install

.PHONY: all brivo tests everything test test-plain test-asan test-fuzz fuzz demo bench faults sweep clean install uninstall

all: brivo

# The build directory that make, make install and the tests use.
BUILD ?= build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

brivo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target brivo brivo_cable

# Whatever the build directory is configured for: the benchmarks and the fault runs, and the tests
# once a test target switched them on.
everything: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The tests, built and not run (GoogleTest).
tests:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DBRIVO_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIVO_SANITIZE=ON -DBRIVO_TESTS=ON

test-plain: tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build runs everything but two cases, left out for their length alone: the
# megabyte transfers, which take minutes at the sanitizers' speed, and the half-minute wait for a
# receiver that never comes. The plain build runs them all.
test-asan: build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) \
	  -E 'BigBatch|NoReceiver'

# Fuzz targets: a clang build of their own with libFuzzer, AddressSanitizer and UBSan. make test
# runs each for FUZZ_QUICK seconds on a copy of its corpus; make fuzz runs each for FUZZ_SECONDS
# and merges what found new paths into the corpus kept in tests/fuzz/corpus. Without clang++
# both say so and do nothing.
CLANGXX ?= $(shell command -v clang++ 2>/dev/null)
FUZZ_TARGETS = receiver receiver_frames sender switches header
FUZZ_QUICK ?= 5
FUZZ_SECONDS ?= 300
FUZZ_FLAGS = -timeout=30 -rss_limit_mb=4096 -artifact_prefix=$(CURDIR)/build-fuzz/

build-fuzz/CMakeCache.txt:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRIVO_FUZZ=ON -DBRIVO_TESTS=OFF

test-fuzz:
ifeq ($(CLANGXX),)
	@echo "fuzz: no clang++, fuzz targets skipped"
else
	$(MAKE) build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf build-fuzz/corpus-quick/$$t; mkdir -p build-fuzz/corpus-quick/$$t; \
	  cp tests/fuzz/corpus/$$t/* build-fuzz/corpus-quick/$$t/; \
	  echo "fuzz: $$t for $(FUZZ_QUICK) s"; \
	  build-fuzz/$${t}_fuzz $(FUZZ_FLAGS) -max_total_time=$(FUZZ_QUICK) \
	    build-fuzz/corpus-quick/$$t > build-fuzz/$$t.log 2>&1 || \
	    { tail -40 build-fuzz/$$t.log; echo "fuzz: $$t FAILED"; exit 1; }; \
	  grep DONE build-fuzz/$$t.log || true; \
	done
endif

fuzz:
ifeq ($(CLANGXX),)
	@echo "fuzz: no clang++"; exit 1
else
	$(MAKE) build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-new/$$t; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  build-fuzz/$${t}_fuzz $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	    build-fuzz/corpus-new/$$t tests/fuzz/corpus/$$t > build-fuzz/$$t.log 2>&1 || \
	    { tail -40 build-fuzz/$$t.log; echo "fuzz: $$t FAILED"; exit 1; }; \
	  grep DONE build-fuzz/$$t.log || true; \
	  build-fuzz/$${t}_fuzz -merge=1 tests/fuzz/corpus/$$t build-fuzz/corpus-new/$$t \
	    > build-fuzz/$$t-merge.log 2>&1; \
	done
endif

test: test-plain test-asan test-fuzz

# The demo needs the program and the cable, nothing else.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target brivo brivo_cable
	tools/demo.sh $(BUILD)

bench: everything
	bench/run.sh $(BUILD)
	for r in 300 1200 2400 9600 38400 115200; do \
	  $(BUILD)/reply_latency $(BUILD)/brivo $$r; BRIVO_FOSSIL=none $(BUILD)/reply_latency $(BUILD)/brivo $$r; \
	done | tee $(BUILD)/reply_latency.txt

INSTALLED = brivo brivo_cable

install: brivo
	$(INSTALL) -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)/man1
	for p in $(INSTALLED); do \
	  $(INSTALL) -m 755 $(BUILD)/$$p $(DESTDIR)$(BINDIR)/$$p && \
	  $(INSTALL) -m 644 doc/$$p.1 $(DESTDIR)$(MANDIR)/man1/$$p.1 || exit 1; \
	done

uninstall:
	for p in $(INSTALLED); do rm -f $(DESTDIR)$(BINDIR)/$$p $(DESTDIR)$(MANDIR)/man1/$$p.1; done

# The long fault runs: every fault case over FAULT_RUNS seeds, the table in tests/e2e/fault_runs.md.
FAULT_RUNS ?= 50
FAULT_JOBS ?= 6
faults: everything
	build/fault_runs --runs $(FAULT_RUNS) --jobs $(FAULT_JOBS) --out tests/e2e/fault_runs.md \
	  --keep build/fault-runs-kept

# The fault sweep: every single fault of its table at every byte of small batches, both ways,
# and SWEEP_DOUBLES random pairs of faults a case; its counts go after the fault runs' table in
# tests/e2e/fault_runs.md, every failing run with its reproducer in build/fault-sweep-failures.
SWEEP_DOUBLES ?= 2000
SWEEP_SEED ?= 1
SWEEP_JOBS ?= $(JOBS)
sweep: everything
	build/fault_sweep --jobs $(SWEEP_JOBS) --doubles $(SWEEP_DOUBLES) --seed $(SWEEP_SEED) \
	  --out tests/e2e/fault_runs.md --failures build/fault-sweep-failures

clean:
	rm -rf build build-asan build-fuzz
