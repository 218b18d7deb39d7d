# Everything a fresh Debian 12 machine needs: `make run`, `make test`, `make bench`.
# Missing Debian packages are installed with a non-interactive apt-get (needs root or sudo).

PACKAGES := cmake ninja-build g++ make qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev \
            clang libclang-rt-14-dev xvfb xauth openbox xdotool x11-utils imagemagick \
            fonts-dejavu-core iproute2 qt6-svg-dev desktop-file-utils lintian dpkg-dev
BUILD    ?= build
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
FUZZ_SECONDS ?= 30
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build run test fuzz bench install deb format clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing Debian packages:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    $(SUDO) apt-get -o DPkg::Lock::Timeout=600 update -qq && \
	    $(SUDO) apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/shell/QuendelDesktop $(ARGS)

test: build fuzz
	tests/fuzz/run-fuzzer $(FUZZ_BUILD)/tests/fuzz/scene_fuzzer $(FUZZ_SECONDS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_COMPILER=clang++ -DQUENDEL_BUILD_TESTS=OFF -DQUENDEL_BUILD_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target scene_fuzzer

bench: deps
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
	rm -rf $(BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
