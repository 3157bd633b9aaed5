# make run   builds and starts the launcher against the stand-in control tool
# make test  installs what is missing, builds everything and runs every test
#            layer; LAYERS="native desktop" runs only those (scripts/test.sh)
# make bench runs the benchmarks
# make format formats the C and C++ sources (.clang-format) and the panel's
#             TypeScript and scripts (prettier, ui/.prettierrc)
# make fuzz  fuzzes every reader of outside input for FUZZ_SECONDS each (60)
# make package builds the Debian package in build/dev/package (PLCTL=path
#              bundles that control tool; without it, the stand-in;
#              MAINTAINER_EMAIL=address names the package's maintainer;
#              without it, the reserved .example one)
.PHONY: run test bench fuzz format package deps ui build-dev build-test clean

JOBS ?= $(shell nproc)
PLCTL ?=
MAINTAINER_EMAIL ?=
LAYERS ?=

deps:
	@bash scripts/install-deps.sh

ui: deps
	@bash scripts/build-ui.sh

# The release build, shared by run, bench and package. Each configure states
# the control tool and the maintainer's address afresh, so a tree configured
# before takes the ones of this run; without an address the cached one goes
# and the default comes back.
DEV_CONFIGURE = cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_TESTS=OFF \
	-DPELORIN_BUNDLED_PLCTL="$(if $(PLCTL),$(abspath $(PLCTL)))" \
	$(if $(MAINTAINER_EMAIL),-DPELORIN_MAINTAINER_EMAIL="$(MAINTAINER_EMAIL)",-UPELORIN_MAINTAINER_EMAIL) >/dev/null

build-dev: ui
	@$(DEV_CONFIGURE)
	@cmake --build build/dev -j $(JOBS)

build-test: ui
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=ON -DPELORIN_AUTOMATION=ON \
		-DPELORIN_WERROR=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# Only what run-dev.sh starts: the launcher (with its page extension), or the
# headless shell when there is no display, and the stand-in tool and server.
# A configured tree reconfigures itself when a CMakeLists.txt changes.
RUN_TARGETS = plctl pelorin-standin-server \
	$(if $(DISPLAY)$(WAYLAND_DISPLAY),pelorin-desktop,pelorin-desktop-headless)
run: ui
	@[ -f build/dev/build.ninja ] || $(DEV_CONFIGURE)
	@cmake --build build/dev -j $(JOBS) --target $(RUN_TARGETS)
	@bash scripts/run-dev.sh

test: build-test
	@LAYERS="$(LAYERS)" bash scripts/test.sh

# Builds only what the package ships; cpack itself builds nothing.
package: ui
	@$(DEV_CONFIGURE)
	@cmake --build build/dev -j $(JOBS) --target pelorin-desktop plctl pelorin-standin-server
	@rm -f build/dev/package/*.deb
	@cd build/dev && cpack -G DEB >/dev/null
	@ls build/dev/package/*.deb

bench: build-dev
	@bash scripts/bench.sh

FUZZ_SECONDS ?= 60
fuzz: ui
	@bash scripts/fuzz.sh run $(FUZZ_SECONDS)

format:
	@bash scripts/format.sh

clean:
	rm -rf build ui/dist
