# make run   builds and starts the launcher against the stand-in control tool
# make test  installs what is missing, builds everything and runs every test
# make bench runs the benchmarks
# make fuzz  fuzzes every reader of outside input for FUZZ_SECONDS each (60)
.PHONY: run test bench fuzz deps ui build-dev build-test clean

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps.sh

ui: deps
	@bash scripts/build-ui.sh

build-dev: ui
	@cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/dev -j $(JOBS)

build-test: ui
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=ON -DPELORIN_AUTOMATION=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

run: build-dev
	@bash scripts/run-dev.sh

test: build-test
	@bash scripts/test.sh

bench: build-dev
	@bash scripts/bench.sh

FUZZ_SECONDS ?= 60
fuzz: ui
	@bash scripts/fuzz.sh run $(FUZZ_SECONDS)

clean:
	rm -rf build ui/dist
