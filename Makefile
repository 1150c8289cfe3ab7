# The two set-up commands are `make run` and `make test`; both install what is missing first.

# Debian 12 packages the build, the tests and the program need.
PACKAGES := g++ make cmake pkg-config qt6-base-dev libgtest-dev libusb-1.0-0-dev netcat-openbsd \
  libmosquitto-dev mosquitto mosquitto-clients \
  qt6-httpserver-dev qt6-websockets-dev libcpp-httplib-dev chromium chromium-driver python3-selenium \
  libnova-dev
# `make test` and `make fuzz` are compiled by clang: it builds the instrumented code in
# little more than half the time GCC takes, and libFuzzer needs it anyway. `make tsan`
# stays with GCC: clang 14's ThreadSanitizer runtime fails its own check in a child
# after fork, which the tests that start the program do.
SANITIZER_PACKAGES := clang libclang-rt-dev
SANITIZER_COMPILER := -DCMAKE_CXX_COMPILER=clang++
# The release build behind `make bench`, `make bench-smoke` and `make package` takes
# Debian's build flags from dpkg-dev; the package needs CPack's helpers (dpkg-shlibdeps
# from dpkg-dev, file) and lintian to check it.
RELEASE_PACKAGES := dpkg-dev
PACKAGE_PACKAGES := dpkg-dev file lintian

SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
JOBS ?= $(shell nproc)
# CI treats compiler warnings as errors.
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS := -DX10_WERROR=$(WERROR)

export ASAN_OPTIONS := detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS := suppressions=$(CURDIR)/tools/sanitizers/lsan.supp:print_suppressions=0
# die_after_fork=0: tests start programs with QProcess from processes that already run
# server threads; the child only execs, and the new program gets its own sanitizer.
export TSAN_OPTIONS := suppressions=$(CURDIR)/tools/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0
export QT_QPA_PLATFORM ?= offscreen
export X10_BENCH_SMOKE

.PHONY: all deps axe-core build run test tsan release bench bench-smoke package package-check fuzz clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

# The browser test's accessibility check: axe-core from npm, installed once for all.
AXE_CORE_VERSION := 4.14.1
axe-core:
	@command -v npm >/dev/null || $(MAKE) --no-print-directory deps PACKAGES=npm
	@npm ls -g axe-core >/dev/null 2>&1 || $(SUDO) npm install -g --no-fund --no-audit axe-core@$(AXE_CORE_VERSION)

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	@if [ -x build/x10halvorine ]; then ./build/x10halvorine $(ARGS); \
	else echo "There is no program to run yet: build/x10halvorine is not built by this version."; fi

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps axe-core
	@$(MAKE) --no-print-directory deps PACKAGES="$(SANITIZER_PACKAGES)"
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DX10_SANITIZE=address,undefined $(SANITIZER_COMPILER) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 300

# The suite under ThreadSanitizer, in its own build directory. The window's tests
# (label gui) are left out: Qt's GUI library draws and converts images on pooled
# threads whose locking ThreadSanitizer cannot see, and silencing that library
# would also silence reports in our code that Qt's event dispatch calls. The
# window itself runs on the main thread only; the threads behind it are covered
# by the other tests here.
tsan: deps axe-core
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DX10_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 300 -LE gui

# One release build for the benchmarks and the package, so the benchmarks measure the
# program as it is shipped: Debian's hardening flags, installed under /usr. Optimised
# for size (-Os): the program waits on sockets and serial lines, not on its own code,
# and its code is resident for the whole run (about 40% less than with -O3).
RELEASE_CONFIG := -DCMAKE_BUILD_TYPE=MinSizeRel -DX10_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DX10_UDEV_RULES_DIR=/usr/lib/udev/rules.d $(CMAKE_FLAGS)
# RELEASE_OPTIONS: more settings for that build (the benchmarks switch themselves on).
release: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(RELEASE_PACKAGES)"
	@flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP='-g -O2' dpkg-buildflags --get $$1; }; \
	set -x; cmake -S . -B build-release $(RELEASE_CONFIG) $(RELEASE_OPTIONS) \
	  -DCMAKE_CXX_FLAGS="$$(flags CPPFLAGS) $$(flags CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(flags LDFLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$$(flags LDFLAGS)"
	cmake --build build-release -j $(JOBS)

# Benchmarks against the program's speed goals. Every program runs even when one
# fails, and the run fails then. `make bench-smoke` runs each for a few iterations
# only (X10_BENCH_SMOKE=1): it shows that every program still runs to its end and
# prints all its rows; its figures are not judged.
BENCHES := server_figures cm11_latency firecracker_frame process_figures mqtt_figures web_figures web_browser
BENCHES += automation_figures
BENCH_TIMEOUT ?= 600
bench:
	@$(MAKE) --no-print-directory release RELEASE_OPTIONS=-DX10_BUILD_BENCH=ON
	@printf '%-44s %14s %14s  %-28s\n' figure median/value p99/worst target
	@failed=; for b in $(BENCHES); do \
	  timeout $(BENCH_TIMEOUT) build-release/bench/bench_$$b || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "Failed or unfinished:$$failed" >&2; exit 1; fi

bench-smoke:
	@$(MAKE) --no-print-directory bench X10_BENCH_SMOKE=1 BENCH_TIMEOUT=120

# The Debian package, x10halvorine_<version>_<arch>.deb here, checked by lintian
# (which fails on errors; its warnings are explained in the README).
package:
	@$(MAKE) --no-print-directory release
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGE_PACKAGES)"
	rm -rf build-release/package && rm -f x10halvorine_*.deb
	cd build-release && cpack -G DEB -B package
	cp build-release/package/x10halvorine_*.deb .
	lintian --fail-on error x10halvorine_*.deb

# What CI checks in the package: its contents, and that the unpacked programs run.
package-check: package
	packaging/check-package x10halvorine_*.deb

# The parsers under libFuzzer (clang), each for FUZZ_SECONDS from the seed corpus, as
# many at once as there are cores. New inputs go to build-fuzz/corpus; a crash leaves
# its input in build-fuzz.
FUZZ_SECONDS ?= 30
FUZZ_TARGETS := fields protocol x10_decoders cm15_receive command_text mqtt_payloads web_json security \
  automation_document
fuzz: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(SANITIZER_PACKAGES)"
	cmake -S . -B build-fuzz $(SANITIZER_COMPILER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DX10_FUZZ=ON \
	  -DX10_BUILD_TESTS=OFF -DX10_SANITIZE=address,undefined,fuzzer-no-link
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@cd build-fuzz && printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(JOBS) -I{} sh -c \
	  'mkdir -p corpus/{}; rm -f fuzz_{}.failed; \
	   ./fuzz/fuzz_{} -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	     corpus/{} ../fuzz/corpus/{} > fuzz_{}.log 2>&1 || touch fuzz_{}.failed'
	@failed=; for t in $(FUZZ_TARGETS); do \
	  echo "fuzz_$$t: $$(grep -E '^Done|ERROR|SUMMARY' build-fuzz/fuzz_$$t.log | tr '\n' ' ')"; \
	  if [ -e build-fuzz/fuzz_$$t.failed ]; then tail -40 build-fuzz/fuzz_$$t.log; failed="$$failed $$t"; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "Fuzzing found faults in:$$failed" >&2; exit 1; fi

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
	rm -f x10halvorine_*.deb
