# The two entry points of a fresh Debian 12 machine (as root): `make run` and `make test`.
# Both install what is missing, configure and build.

JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench

.PHONY: run test build deps bench clean

deps:
	bash scripts/install-deps.sh
	bash scripts/install-data.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/korvel

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_BUILD_TESTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	bash scripts/run-tests.sh $(TEST_BUILD)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash scripts/run-bench.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD)
