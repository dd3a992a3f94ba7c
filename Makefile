# Brivo: the two commands that do everything on a fresh Debian machine.
#   make run   install what is missing, build, start Brivo
#   make test  install what is missing, build, check formatting, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench demo fuzz clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/src/app/brivo

test: build
	@bash scripts/check-format
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@bash scripts/run-bench $(BUILD)

demo: build
	@bash scripts/demo $(BUILD)

fuzz: deps
	@bash scripts/fuzz

clean:
	rm -rf $(BUILD)
