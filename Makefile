# The two everyday commands: `make test` and `make run`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
COMMIT := $(shell git rev-parse --short=8 HEAD 2>/dev/null)
BUILD_NUMBER := $(shell git rev-list --count HEAD 2>/dev/null)
CMAKE_FLAGS ?=
# The coordinator's port for `make run` and `make run-auth`: make run PORT=7001
PORT ?= 7000
# The port the start-up line offers instead of the one in use.
OTHER_PORT = $(if $(filter 7001,$(PORT)),7002,7001)

.PHONY: deps configure build test run run-auth bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DZK_COMMIT="$(COMMIT)" -DZK_BUILD_NUMBER="$(BUILD_NUMBER)" $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The coordinator serves this build's seat programs on its update channel:
# they are built beside it, not alongside it.
SERVE_BINS = -cli-bin $(BUILD_DIR)/cmd/zelto/zelto -runner-bin $(BUILD_DIR)/cmd/zelto-runner/zelto-runner \
	-work-bin $(BUILD_DIR)/cmd/zelto-work/zelto-work

run: build
	@mkdir -p -m 700 var
	@echo "run: open http://127.0.0.1:$(PORT)/ once it is up (another port: make run PORT=$(OTHER_PORT))"
	$(BUILD_DIR)/cmd/zelto-coordinator/zelto-coordinator -db var/zelto.db -addr 127.0.0.1:$(PORT) $(SERVE_BINS)

run-auth: build
	@mkdir -p -m 700 var
	@echo "run-auth: once it is up, sign in at http://127.0.0.1:$(PORT)/app (another port: make run-auth PORT=$(OTHER_PORT))"
	@echo "run-auth: the administrator token is printed once, on the first start, below on the line starting BOOTSTRAP ADMIN TOKEN (var/zelto.db keeps it; later starts print none); in another shell, $(BUILD_DIR)/cmd/zelto/zelto init --coordinator http://127.0.0.1:$(PORT) --token - asks for it and keeps it without showing it (on a command line, other local users and the shell's history would see it), then $(BUILD_DIR)/cmd/zelto/zelto account create <name> --password - --role admin asks for a password and makes an account to sign in with"
	$(BUILD_DIR)/cmd/zelto-coordinator/zelto-coordinator -db var/zelto.db -addr 127.0.0.1:$(PORT) -auth $(SERVE_BINS)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ ! -x "$$b" ] || "$$b" || exit 1; done
	@bench/idle_rss $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
