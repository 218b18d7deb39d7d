# Everything a fresh Debian 12 machine needs: `make run`, `make test`, `make bench`.
# Missing Debian packages are installed with a non-interactive apt-get (needs root or sudo).

PACKAGES := cmake ninja-build g++ make qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev \
            clang libclang-rt-14-dev xvfb xauth openbox xdotool x11-utils imagemagick \
            fonts-dejavu-core iproute2 qt6-svg-dev desktop-file-utils lintian dpkg-dev python3 \
            qt6-websockets-dev libqrencode-dev pkg-config chromium zbar-tools \
            libssl-dev tcpdump ccache mosquitto libmosquitto-dev
# Node.js drives the browser tests; Debian's nodejs and npm serve where no node is installed
# (Debian's npm conflicts with a Node.js installed otherwise, which brings its own npm).
NODE_PACKAGES := $(shell command -v node >/dev/null || echo nodejs npm)
BUILD    ?= build
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
# The suites that run again under AddressSanitizer with UBSan, and under ThreadSanitizer.
ASAN_SUITES := tethering_tests tethering_process_tests protocol_tests shell_tests desktoplink_tests \
               platform_tests webpad_http_tests \
               recording_tests drawingfile_tests webpad_tests rooms_tests
TSAN_SUITES := tethering_tests tethering_process_tests protocol_tests desktoplink_tests recording_tests \
               webpad_tests
# The inner loop's suites: none needs an X server, a browser or a network namespace.
CHECK_SUITES := scene_tests protocol_tests platform_tests config_tests tethering_tests \
                recording_tests drawingfile_tests shell_tests peer_tests desktoplink_tests \
                webpad_http_tests webpad_limits_tests v1peer_tests v2peer_tests rooms_tests
FUZZ_SECONDS ?= 30
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Build trees of different clones share ccache's entries: paths under the checkout count as relative.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all deps build run check test fuzz asan-test tsan-test asan-build tsan-build asan-run \
        tsan-run bench install deb format clean
empty :=
space := $(empty) $(empty)
# ctest -L pattern for the suites named in $(1).
suites = '^($(subst $(space),|,$(strip $(1))))$$'

all: build

deps:
	@missing=$$(for p in $(PACKAGES) $(NODE_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	    done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing Debian packages:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    $(SUDO) apt-get -o DPkg::Lock::Timeout=600 update -qq && \
	    $(SUDO) apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The browser tests' driver, exactly as the lock file pins it.
WEBPAD_NODE := tests/webpad/node_modules/.package-lock.json
$(WEBPAD_NODE): tests/webpad/package-lock.json | deps
	cd tests/webpad && npm ci --no-audit --no-fund

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/shell/QuendelDesktop $(ARGS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L $(call suites,$(CHECK_SUITES))

# The suites spend much of their time waiting on sockets, windows and browsers: the sanitizer
# trees are built meanwhile on what the suites leave of the cores, AddressSanitizer's at the
# lowest nice priority and ThreadSanitizer's, needed last, only when nothing else wants a core
# (a build's log is shown if it fails). A failure in one tree does not keep the other's suites
# from running. The two fuzzers run side by side: each takes one core for its time. A failed run
# ends with what each failed test said of its failure.
test: build fuzz $(WEBPAD_NODE)
	nice -n 19 $(MAKE) --no-print-directory asan-build > $(ASAN_BUILD).log 2>&1 & asan=$$!; \
	chrt --idle 0 $(MAKE) --no-print-directory tsan-build > $(TSAN_BUILD).log 2>&1 & tsan=$$!; \
	status=0; \
	tests/fuzz/run-fuzzer $(FUZZ_BUILD)/tests/fuzz/scene_fuzzer $(FUZZ_SECONDS) & scene=$$!; \
	tests/fuzz/run-fuzzer $(FUZZ_BUILD)/tests/fuzz/link_fuzzer $(FUZZ_SECONDS) link-corpus || status=1; \
	wait $$scene || status=1; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600) || status=1; \
	ran=$(BUILD); \
	if wait $$asan; then ran="$$ran $(ASAN_BUILD)"; $(MAKE) --no-print-directory asan-run || status=1; \
	else cat $(ASAN_BUILD).log; status=1; fi; \
	if wait $$tsan; then ran="$$ran $(TSAN_BUILD)"; $(MAKE) --no-print-directory tsan-run || status=1; \
	else cat $(TSAN_BUILD).log; status=1; fi; \
	[ $$status = 0 ] || { tests/failed-digest $$ran; exit 1; }

asan-test: asan-build
	$(MAKE) --no-print-directory asan-run

tsan-test: tsan-build
	$(MAKE) --no-print-directory tsan-run

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQUENDEL_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_SUITES)

asan-run: $(WEBPAD_NODE)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 \
	    ctest --output-on-failure -j $(JOBS) --timeout 600 -L $(call suites,$(ASAN_SUITES))

tsan-build: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQUENDEL_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_SUITES)

tsan-run: $(WEBPAD_NODE)
	# Qt and glib are not built with ThreadSanitizer: what they do inside is not ours to check.
	# The process tests start programs with QProcess from a multi-threaded test, whose forked
	# child ThreadSanitizer would otherwise stop before it runs the program.
	cd $(TSAN_BUILD) && \
	    TSAN_OPTIONS=ignore_noninstrumented_modules=1:halt_on_error=1:die_after_fork=0 \
	    ctest --output-on-failure -j $(JOBS) --timeout 600 -L $(call suites,$(TSAN_SUITES))

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_COMPILER=clang++ -DQUENDEL_BUILD_TESTS=OFF -DQUENDEL_BUILD_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target scene_fuzzer link_fuzzer

bench: deps $(WEBPAD_NODE)
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DQUENDEL_BUILD_TESTS=OFF -DQUENDEL_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run-all $(BENCH_BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, checked with lintian and by running the viewer it installs.
deb: build
	cd $(BUILD) && cpack -G DEB
	dist/check-deb $(BUILD)/quendel-desktop_*.deb

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
