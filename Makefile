# The two set-up commands are `make demo` and `make test`; `make` builds build/brivo.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# make install puts the program and its manual page under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
INSTALL ?= install

.PHONY: all brivo test test-plain test-asan demo bench clean install uninstall

all: brivo

# The build directory that make, make install and the tests use.
BUILD ?= build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

brivo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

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

install: brivo
	$(INSTALL) -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)/man1
	$(INSTALL) -m 755 $(BUILD)/brivo $(DESTDIR)$(BINDIR)/brivo
	$(INSTALL) -m 644 doc/brivo.1 $(DESTDIR)$(MANDIR)/man1/brivo.1

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/brivo $(DESTDIR)$(MANDIR)/man1/brivo.1

clean:
	rm -rf build build-asan
