# Two commands do all set-up: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run three to a core: most of the suite's time is a service's or a person's waiting (on two
# cores one test at a time per core kept them a fifth busy).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
CMAKE_FLAGS ?=
# More of ctest's options for `make test` (CI leaves out a suite it runs as an ordinary user: -LE <label>).
TEST_FLAGS ?=

.PHONY: deps configure build test demo bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A test that computes for long takes one of the JOBS cores (scripts/test-cores.sh). A run that fails
# ends with the failed tests' output, from the results this run alone writes, which keep all of each
# failed test's output (0: no limit).
test: build
	@bash scripts/test-cores.sh $(JOBS) >"$(BUILD)/test-cores.json"
	@rm -f "$(BUILD)/test-results.xml"
	@cd "$(BUILD)" && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 --resource-spec-file test-cores.json \
		--output-junit "$$PWD/test-results.xml" --test-output-size-failed 0 $(TEST_FLAGS) || \
		{ bash "$(CURDIR)/scripts/failed-tests.sh" "$$PWD/test-results.xml"; exit 1; }

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target demo_programs
	@bash scripts/demo.sh $(BUILD)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS=$(JOBS) bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-tsan
