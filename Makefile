# The two entry points of the README. Both install what is missing first (scripts/setup).
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/corvane-ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: setup configure build run test test-native test-ui test-e2e bench bench-road clean

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(BUILD)/corvane; else exec $(BUILD)/corvane --headless; fi

# Builds and tests together: scripts/test-all starts each suite as soon as its inputs are built.
test: configure
	@JOBS=$(JOBS) scripts/test-all $(BUILD)

# Every benchmark, then the table of figures beside their bare baselines (bench/figures.mjs):
# medians of REPS repetitions, the start-up and memory scripts, and a clean build on two cores
# (about 15 minutes of the run; CLEAN_BUILD=0 leaves it out). `make bench-road` is the road of
# a turn alone, in a few minutes.
REPS ?= 3
CLEAN_BUILD ?= 1
bench: build
	@node bench/figures.mjs --build $(BUILD) --reps $(REPS) $(if $(filter 1,$(CLEAN_BUILD)),--clean-build)

bench-road: build
	@node bench/figures.mjs --set road --build $(BUILD) --reps $(REPS)

clean:
	rm -rf $(BUILD)
