# The commands a newcomer uses. Each target first installs whatever Debian packages are missing.
BUILD_DIR    := build
SANITIZE_DIR := build-sanitize
TSAN_DIR     := build-tsan
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 300
CMAKE_FLAGS  := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS         := $(shell nproc)
PACKAGE_DIR  := build-package
PREFIX       ?= /usr/local

export ASAN_OPTIONS  := detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  := halt_on_error=1:second_deadlock_stack=1

.PHONY: deps deps-package build test test-sanitize test-tsan fuzz soak bench run demo install package test-package test-service test-nginx test-browser clean

deps:
	@./scripts/install-deps.sh

deps-package:
	@./scripts/install-deps.sh package

build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 -LE nginx

# Every test again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) $(CMAKE_FLAGS) -DBRIDGE_SANITIZE=ON -DBRIDGE_BENCHMARKS=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) --timeout 600 -LE nginx

# Every test again, built with ThreadSanitizer: the sessions run on several threads.
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DBRIDGE_TSAN=ON -DBRIDGE_BENCHMARKS=OFF >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) --timeout 600 -LE nginx

# Each fuzz target for FUZZ_SECONDS, built with clang, libFuzzer, ASan and UBSan.
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh

# A mixed workload for SOAK_SECONDS: sessions opening and closing, messages both ways.
soak: build
	@$(BUILD_DIR)/loadgen --workload soak --soak-seconds $(SOAK_SECONDS)

bench: build
	@echo "cores (nproc): $(JOBS)"
	@./scripts/install-deps.sh node || echo "bench: no node or npm could be installed: the lobby's Node route is skipped"
	@./bench/node-bridge/deps.sh || echo "bench: the Node bridge's packages could not be installed: the lobby's Node route is skipped"
	@./scripts/install-deps.sh nginx || echo "bench: nginx could not be installed: the handshakes' nginx column is skipped"
	@$(BUILD_DIR)/transform_bench --benchmark_counters_tabular=true
	@$(BUILD_DIR)/loadgen --workload all --messages 100000 --round-trips 50000 --hold 3 \
	                      --lobby-sessions 2000,5000 --lobby-rate 5,2

run: build
	@$(BUILD_DIR)/proxy $(ARGS)

# The bridge in front of the development game server, the web page of web/ on
# http://localhost:$(WEB_PORT)/ (the bridge allows that origin), and one command-line client
# joining a room through them. Everything keeps running for a browser; Ctrl-C stops it all.
WEB_PORT ?= 8080
WEB_SERVER_FLAGS := --root web --mount /halvane.proto=Nimbrel/tabrenpb/halvane.proto
demo: build
	@./scripts/install-deps.sh node
	@./scripts/web-deps.sh
	@$(BUILD_DIR)/dev-game-server --listen 127.0.0.1:3344 & game=$$!; \
	 $(BUILD_DIR)/dev-web-server --listen 127.0.0.1:$(WEB_PORT) $(WEB_SERVER_FLAGS) & web=$$!; \
	 $(BUILD_DIR)/proxy --allowed-origin http://localhost:$(WEB_PORT) \
	                    --allowed-origin http://127.0.0.1:$(WEB_PORT) $(ARGS) & bridge=$$!; \
	 trap 'kill $$bridge $$web $$game 2>/dev/null; wait' INT TERM EXIT; \
	 sleep 0.5; $(BUILD_DIR)/demo-client --port 8000 --name Tester --game 42; \
	 echo "bridge on ws://localhost:8000/ in front of the development game server"; \
	 echo "open http://localhost:$(WEB_PORT)/ to join a room from a browser; Ctrl-C stops everything"; \
	 wait $$bridge

# The bridge as halvane-bridge under PREFIX, with its unit, environment file and manual page;
# DESTDIR stages the tree elsewhere, as packagers do.
install: deps-package
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target proxy manpage debian_changelog
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# The Debian package, built apart with the prefix /usr and linked stripped:
# build-package/halvane-bridge_*.deb.
package: deps-package
	@cmake -S . -B $(PACKAGE_DIR) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	       -DBRIDGE_BENCHMARKS=OFF -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
	@cmake --build $(PACKAGE_DIR) -j $(JOBS)
	@cd $(PACKAGE_DIR) && cpack -G DEB >/dev/null 2>&1 && ls -1 $(CURDIR)/$(PACKAGE_DIR)/*.deb

# The install tree, the package (lintian, systemd-analyze verify) and the packaged binary at work.
test-package: deps-package
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target proxy dev-game-server demo-client
	@./scripts/test-package.sh

# The package as an operator has it on a booted Debian 12: a minimal tree made by debootstrap
# (kept under build-service/ for the packages that went into it), booted by systemd-nspawn, the
# package installed by apt; then start, readiness, reload and upgrade with players on, settings
# mistakes, the log, wss:// with credentials, stop and purge. Needs root (sudo otherwise).
test-service: package
	@./scripts/install-deps.sh service
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target proxy dev-game-server demo-client deploy-probe
	@TEST_SERVICE_BUILD=$(BUILD_DIR) PACKAGE_DIR=$(PACKAGE_DIR) ./scripts/test-service.sh

# The bridge behind Debian's nginx: TLS termination, idle sessions, routing by path, balancing
# with a drain, client addresses, the sample sites.
test-nginx:
	@./scripts/install-deps.sh nginx
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target nginx_integration_test proxy
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 -L nginx

# The web page in headless Chromium against the bridge and the development game server.
test-browser:
	@./scripts/install-deps.sh browser
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target proxy dev-game-server dev-web-server
	@./scripts/test-browser.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(PACKAGE_DIR) build-fuzz build-service
