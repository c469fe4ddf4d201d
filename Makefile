# The two commands of the README. `make test` sets up a fresh machine (Debian
# packages), configures, builds and runs every test; `make demo` runs the
# main job on a simulated machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: test demo deps configure build sanitize release bench clean

deps:
	@tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# The tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(BUILD)-san -DCMAKE_BUILD_TYPE=Debug -DNXK4_SANITIZE=ON -DNXK4_BENCH=OFF
	cmake --build $(BUILD)-san -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(BUILD)-san --output-on-failure -j $(JOBS) --timeout 600

# Every benchmark program, each figure against its goal; fails when any
# program fails (a benchmark that reported an error, a crash) or none was built.
# The optimised build, warnings as errors: what -O3 inlining makes the
# compiler say that the other builds do not hear.
release: deps
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-release -j $(JOBS)

bench: build
	@failed=0; ran=0; for b in $(BUILD)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; ran=1; \
		"$$b" || { echo "$$b failed" >&2; failed=1; }; done; \
	[ $$ran = 1 ] || { echo "no benchmark program in $(BUILD)/bench" >&2; failed=1; }; exit $$failed

demo: build
	@tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-san $(BUILD)-release
