# Convenience front for the CMake build. `make run` builds what the gyro console needs and
# starts it on the simulated bridge; `make test` builds everything three times (plain, with the
# address and undefined-behaviour sanitizers, and with the thread sanitizer) and runs every
# test in each.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup build build-sanitize build-tsan run test test-plain test-sanitize test-tsan bench bench-smoke fuzz clean format format-check windows

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

$(SANITIZE_BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(SANITIZE_BUILD) -DSPIBRIDGE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

$(TSAN_BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(TSAN_BUILD) -DSPIBRIDGE_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: setup $(SANITIZE_BUILD)/CMakeCache.txt
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

build-tsan: setup $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# Builds only what the console needs (the library, the console, the simulated driver), quietly:
# the build's output goes to a log that is shown only when the build fails. The console finds
# the simulated driver the way it finds any driver: on the library path. Stopping the console
# with Ctrl-C (status 130) or SIGTERM (143) is its normal end, not a failed run; the recipe's
# shell catches both (so the console starts with their usual handling) and outlives the console.
RUN_TARGETS = spibridge spibridge-gyro usbbridge
RUN_LOG = $(BUILD)/run-build.log
run: setup
	@echo "make run: building the library, the console and the simulated bridge (log: $(RUN_LOG))"
	@mkdir -p $(BUILD)
	@{ [ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS); } >$(RUN_LOG) 2>&1 \
		&& cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) >>$(RUN_LOG) 2>&1 \
		|| { cat $(RUN_LOG); exit 1; }
	@trap : INT TERM; LD_LIBRARY_PATH=$(abspath $(BUILD))/sim $(BUILD)/app/spibridge-gyro; status=$$?; \
		[ $$status -eq 130 ] || [ $$status -eq 143 ] || exit $$status

# Every test of one build. No test may write into the source tree: what git sees in it (ignored
# files too, the build folders and whatever else is named build* at the top, as .gitignore has
# it, aside) must be the same after the run as before, else the run fails naming what changed. SPIBRIDGE_TESTS_REQUIRE_TOOLS: scripts/setup has installed every
# outside tool a test runs, so a missing one fails its test naming its package instead of
# skipping it.
TREE_STATE = { git status --porcelain --ignored 2>/dev/null || true; } | grep -v -E '^!! build[^/]*/?$$' \
	| grep -v -x -F -e '!! $(BUILD)/' -e '!! $(SANITIZE_BUILD)/' -e '!! $(TSAN_BUILD)/' -e '!! $(FUZZ_BUILD)/'
define run_tests
	@$(TREE_STATE) >$(1)/tree-before.txt || true
	SPIBRIDGE_TESTS_REQUIRE_TOOLS=1 ctest --test-dir $(1) --output-on-failure -j $(JOBS)
	@$(TREE_STATE) >$(1)/tree-after.txt || true; \
		diff $(1)/tree-before.txt $(1)/tree-after.txt >$(1)/tree-changes.txt \
		|| { echo "make test: the tests of $(1) changed the source tree (git status before and after):"; \
		     cat $(1)/tree-changes.txt; exit 1; }
endef

test-plain: build
	$(call run_tests,$(BUILD))

test-sanitize: build-sanitize
	$(call run_tests,$(SANITIZE_BUILD))

# Races between threads on different channels, and on one, show here.
test-tsan: build-tsan
	$(call run_tests,$(TSAN_BUILD))

test: test-plain test-sanitize test-tsan

# Measured runs, every program in bench/: the simulated chip alone and the flash's sparse array,
# the library's transfers through the simulator, and the simulator's own figures (throughput,
# waveform cost, call cost, memory) in one run, the library's cost per call, transactions
# against the classic calls on the simulated gyro in real timing, a USB round trip against its
# bus frame, write-only streams against the bus rate (and the round trip after them), mode-0
# reads against mode 1, bulk transfers against the bus rate from C and from Python, two
# devices of one bus in one transaction against two, the flash engine against the flash's
# own times, what `spibridge xfer` keeps in memory for a large read, and the programmer on
# several parts at once against one. `make bench-smoke` runs each once in a short form
# (Google Benchmark's shortest measuring time, the printing programs' smaller counts), so CI
# sees every one run to its end; its figures are printed, and too short to mean much.
# $(1): empty for the measured runs, `short` for the short forms.
BENCH_SIM = LD_LIBRARY_PATH=$(abspath $(BUILD))/sim
BENCH_DATA = $(abspath bench/data)
GBENCH_SHORT = --benchmark_min_time=0.001
define run_benchmarks
	@echo "make bench: a 'Library was built as DEBUG' warning below is the benchmark library's own build (Debian's package), not this project's"
	$(BUILD)/bench/chip_model_bench $(if $(1),$(GBENCH_SHORT))
	$(BUILD)/bench/flash_array_bench $(if $(1),$(GBENCH_SHORT))
	$(BENCH_SIM) $(BUILD)/bench/sim_figures $(BENCH_DATA)/figures.json $(abspath $(BUILD))/sim_figures.vcd \
		$(if $(1),quick)
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/echo-instant.json $(BUILD)/bench/transfer_bench \
		$(if $(1),$(GBENCH_SHORT))
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/calls-instant.json $(BUILD)/bench/call_bench \
		$(if $(1),$(GBENCH_SHORT))
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/gyro-real.json $(BUILD)/bench/transaction_bench \
		$(if $(1),$(GBENCH_SHORT))
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/link-real.json $(BUILD)/bench/link_bench $(if $(1),100)
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/link-real.json $(BUILD)/bench/stream_bench $(if $(1),quick)
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/modes-instant.json $(BUILD)/bench/mode0_read_bench \
		$(if $(1),quick)
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/link-real.json $(BUILD)/bench/bulk_bench $(if $(1),quick)
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/link-real.json \
		SPIBRIDGE_LIBRARY=$(abspath $(BUILD))/libspibridge/libspibridge.so python3 bench/bulk_bench.py \
		$(if $(1),quick)
	$(BENCH_SIM) $(BUILD)/bench/ports_bench $(if $(1),quick)
	$(BENCH_SIM) $(BUILD)/bench/flash_bench $(if $(1),quick)
	$(BENCH_SIM) USBBRIDGE_SIM_CONFIG=$(BENCH_DATA)/echo-instant.json \
		$(BUILD)/bench/xfer_memory_bench $(BUILD)/app/cli/spibridge
	$(BENCH_SIM) $(BUILD)/bench/flash_parallel_bench $(BUILD)/app/flash/spibridge-flash $(if $(1),quick)
endef

bench: build
	$(call run_benchmarks,)

bench-smoke: build
	$(call run_benchmarks,short)

# The libFuzzer targets (config parser, chip command stream), built with clang and the
# sanitizers, each run for FUZZ_SECONDS from the corpus in fuzz/corpus, side by side. Inputs may
# be as long as max_len from the start (len_control=0): grown step by step, a minute of the chip
# target tried command streams of little more than a hundred bytes. New inputs
# they find stay in the build folder; a finding fails the run and leaves its input there.
$(FUZZ_BUILD)/CMakeCache.txt: | setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DSPIBRIDGE_FUZZ=ON -DSPIBRIDGE_BUILD_TESTS=OFF \
		-DSPIBRIDGE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

fuzz: setup $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target config_fuzzer chip_fuzzer
	@status=0; pids=; for target in config chip; do \
		mkdir -p $(FUZZ_BUILD)/corpus-$$target $(FUZZ_BUILD)/findings-$$target; \
		$(FUZZ_BUILD)/fuzz/$${target}_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=1024 -len_control=0 \
			-artifact_prefix=$(FUZZ_BUILD)/findings-$$target/ \
			$(FUZZ_BUILD)/corpus-$$target fuzz/corpus/$$target \
			>$(FUZZ_BUILD)/$$target.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || status=1; done; \
	for target in config chip; do echo "fuzz $$target: $$(grep -E '^(Done|SUMMARY)' $(FUZZ_BUILD)/$$target.log)"; done; \
	exit $$status

# Windows cross build of both architectures, its export tables, and the tests under wine.
windows:
	@scripts/windows-check

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

# Fails, listing the changes it wants, when a source is not formatted as .clang-format says.
format-check: setup
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
