# qlm-box: two commands are all a fresh Debian machine needs.
#   make run   installs what is missing, builds and starts the box
#   make test  installs what is missing, builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build box run app test bench clean

all: build

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the box program: `make run` needs no test program.
box: configure
	cmake --build $(BUILD) -j $(JOBS) --target qlm-box

run: box
	bash scripts/run $(BUILD)

# The desktop app: the bundle "KNX Quillmere.app" built and started (it starts its own box).
app: configure
	cmake --build $(BUILD) -j $(JOBS) --target app-bundle
	"$(BUILD)/KNX Quillmere.app/Contents/MacOS/QuillmereMain"

# Everything the tests use; the benchmark programs are left to `make build` and `make bench`.
test: configure
	cmake --build $(BUILD) -j $(JOBS) --target for-tests
	bash scripts/test $(BUILD)

bench: build
	bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)
