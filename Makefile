# Brivo: the two commands that do everything on a fresh Debian machine.
#   make run   install what is missing, build the program alone, start Brivo
#   make test  install what is missing, build for Linux and Windows, check
#              formatting, run every test (the Windows ones under Wine)
#   make windows       build-win/brivo.exe and its installer
#   make test-windows  the Windows build's tests, under Wine
BUILD ?= build
WINBUILD ?= build-win
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench demo fuzz clean windows windows-all test-windows windows-configure

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program and what it needs to run, without the tests and benchmarks.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target brivo
	@$(BUILD)/src/app/brivo

test: build windows-all
	@bash scripts/check-format
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@bash scripts/test-windows $(WINBUILD) $(JOBS)

windows-configure: deps
	@cmake -S . -B $(WINBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DBRIVO_BENCH=OFF >/dev/null

# brivo.exe and the installer.
windows: windows-configure
	@cmake --build $(WINBUILD) -j $(JOBS) --target brivo installer

# Everything of the Windows build, its tests included.
windows-all: windows-configure
	@cmake --build $(WINBUILD) -j $(JOBS) --target all installer

test-windows: windows-all
	@bash scripts/test-windows $(WINBUILD) $(JOBS)

bench: build
	@bash scripts/run-bench $(BUILD)

demo: build
	@bash scripts/demo $(BUILD)

fuzz: deps
	@bash scripts/fuzz

clean:
	rm -rf $(BUILD) $(WINBUILD)
