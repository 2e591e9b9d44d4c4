# The commands a newcomer uses. Each target first installs whatever Debian packages are missing.
BUILD_DIR    := build
SANITIZE_DIR := build-sanitize
CMAKE_FLAGS  := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS         := $(shell nproc)

export ASAN_OPTIONS  := detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1

.PHONY: deps build test test-sanitize bench run clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# Every test again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) $(CMAKE_FLAGS) -DBRIDGE_SANITIZE=ON -DBRIDGE_BENCHMARKS=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@echo "cores (nproc): $(JOBS)"
	@$(BUILD_DIR)/transform_bench --benchmark_counters_tabular=true

run: build
	@$(BUILD_DIR)/proxy $(ARGS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
