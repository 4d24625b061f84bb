# qlm-box: two commands are all a fresh Debian machine needs.
#   make run      installs what the box needs, builds it and starts it
#   make test     installs what the tests need too, builds and runs every test
#   make install  builds the box and installs it with its systemd unit (PREFIX, DESTDIR)
#   make box-arm64  cross-compiles the box program for linux/arm64 into build-arm64/
#   make uninstall removes them again (the same PREFIX, DESTDIR); PURGE=1 also the data folder
BUILD ?= build
BUILD_ARM64 ?= build-arm64
# Compile jobs at once; each takes up to about 1.2 GB of memory (see README.md).
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
# Further options for cmake, e.g. CMAKE_FLAGS=-DCMAKE_UNITY_BUILD=OFF
CMAKE_FLAGS ?=

# $(call CONFIGURE_IN,FOLDER) configures the build folder FOLDER; CONFIGURE is $(BUILD)'s.
CONFIGURE_IN = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_WERROR=ON $(CMAKE_FLAGS)
CONFIGURE = $(call CONFIGURE_IN,$(BUILD))

.PHONY: all setup configure configure-box build box box-arm64 run app test bench install uninstall package clean

all: build

# Every group: the box, the app, the tests and the benchmarks.
setup:
	bash scripts/setup

configure: setup
	$(CONFIGURE) -DQLM_ALL=ON

# The box's packages only; the app, the tests and the benchmarks are configured where their
# packages are there.
configure-box:
	bash scripts/setup box
	$(CONFIGURE) -DQLM_ALL=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the box program: `make run` needs no test program.
box: configure-box
	cmake --build $(BUILD) -j $(JOBS) --target qlm-box

# The box program for linux/arm64 (64-bit ARM boards), cross-compiled with Debian's multiarch
# packages: $(BUILD_ARM64)/box/qlm-box, the same path as in $(BUILD).
box-arm64:
	bash scripts/setup box cross
	$(call CONFIGURE_IN,$(BUILD_ARM64)) -DQLM_ALL=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
	cmake --build $(BUILD_ARM64) -j $(JOBS) --target qlm-box

run: box
	bash scripts/run $(BUILD)

# The box program, the systemd unit "qlm-box.service" and the service's user under
# $(DESTDIR)$(PREFIX): bin/qlm-box, lib/systemd/system/qlm-box.service, lib/sysusers.d/qlm-box.conf
# (the user is made at once where the prefix is one systemd reads). Under sudo the box is built as the user who called it
# when the checkout is theirs, so it and its build folder stay theirs.
install:
	if [ -n "$$SUDO_USER" ] && [ "$$(stat -c %U .)" = "$$SUDO_USER" ]; then \
	  sudo -u "$$SUDO_USER" -H $(MAKE) box BUILD="$(BUILD)" JOBS="$(JOBS)" CMAKE_FLAGS="$(CMAKE_FLAGS)"; \
	else $(MAKE) box; fi
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --component box
	if [ -z "$(DESTDIR)" ] && { [ "$(PREFIX)" = /usr/local ] || [ "$(PREFIX)" = /usr ]; } && command -v systemd-sysusers >/dev/null; then \
	  systemd-sysusers "$(PREFIX)/lib/sysusers.d/qlm-box.conf"; \
	fi

# What `make install` put there, with the same PREFIX and DESTDIR. On this machine itself (no
# DESTDIR) where systemd runs it, the service is stopped and disabled first. The data folder
# (/var/lib/qlm-box; /var/lib/private/qlm-box where an earlier unit had a dynamic user) and the
# user stay unless PURGE=1 (the folder).
uninstall:
	if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
	  systemctl disable --now qlm-box.service 2>/dev/null || true; \
	fi
	rm -f "$(DESTDIR)$(PREFIX)/bin/qlm-box" "$(DESTDIR)$(PREFIX)/lib/systemd/system/qlm-box.service" \
	  "$(DESTDIR)$(PREFIX)/lib/sysusers.d/qlm-box.conf"
	if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi
	if [ "$(PURGE)" = 1 ]; then rm -rf "$(DESTDIR)/var/lib/qlm-box" "$(DESTDIR)/var/lib/private/qlm-box"; fi

# The Debian package qlm-box_<version>_<ARCH>.deb with its signature and manifest entry in
# $(PKG_BUILD)/package, signed with the private update key KEY (a PEM file kept outside the
# checkout). ARCH=arm64 takes the cross build's folder build-arm64 (make box-arm64).
ARCH ?= $(shell dpkg --print-architecture)
PKG_BUILD ?= $(if $(filter arm64,$(ARCH)),build-arm64,$(BUILD))
KEY ?=
package:
	@if [ -z "$(KEY)" ]; then echo "make package KEY=<Datei mit dem privaten Update-Schlüssel>" >&2; exit 2; fi
	bash scripts/setup box package
	if [ "$(ARCH)" = "$$(dpkg --print-architecture)" ]; then \
	  $(call CONFIGURE_IN,$(PKG_BUILD)) -DQLM_ALL=OFF && cmake --build $(PKG_BUILD) -j $(JOBS) --target qlm-box qlm-box-updater; \
	elif [ "$(ARCH)" = arm64 ]; then \
	  $(MAKE) box-arm64 BUILD_ARM64="$(PKG_BUILD)" && cmake --build $(PKG_BUILD) -j $(JOBS) --target qlm-box-updater; \
	else echo "make package: ARCH=$(ARCH) wird hier nicht gebaut (die eigene Architektur oder arm64)" >&2; exit 2; fi
	bash scripts/package $(PKG_BUILD) $(ARCH) "$(KEY)"

# The desktop app: the bundle "KNX Quillmere.app" built and started (it starts its own box).
app:
	bash scripts/setup box app
	$(CONFIGURE) -DQLM_ALL=OFF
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
