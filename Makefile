# Thin wrapper over CMake so that a fresh machine needs only `make run` or `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DATA_DIR ?=
RUN_ARGS ?= --headless $(if $(DATA_DIR),--data-dir "$(DATA_DIR)")
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: deps configure build run test bench fuzz clean package soak screenshots

deps:
	scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnserver
	$(BUILD_DIR)/tarnserver $(RUN_ARGS)

test: build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: build
	scripts/run-benchmarks $(BUILD_DIR)

# libFuzzer targets in their own clang build folder; each runs FUZZ_SECONDS on its seeds.
fuzz: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
		cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
			-DCMAKE_CXX_COMPILER=clang++ -DTARN_FUZZ=ON; fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-targets
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Soak and connection storm against the real server (not part of `make test`, which runs a
# short form); SOAK_SECONDS sets the length of the soak.
SOAK_SECONDS ?= 600
soak: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarn-soak
	$(BUILD_DIR)/tarn-soak --duration $(SOAK_SECONDS)

# The main window, an instrument window and the dialogs as PNG files in $(BUILD_DIR)/screenshots/,
# drawn offscreen: no display needed.
screenshots: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarn-screenshots
	QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/tarn-screenshots $(BUILD_DIR)/screenshots

# The Debian package lands in $(BUILD_DIR)/tarnserver_<version>_<arch>.deb.
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnserver tarn-headsim tarn-man
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
