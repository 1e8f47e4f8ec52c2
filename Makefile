# The README's two commands.
#   make run   installs what is missing, builds and starts the server on :8080 with ./data
#   make test  installs what is missing, builds the sanitizer configuration and runs every test
# The inner loop while working on one area:
#   make test AREA=grading          builds only test_grading and runs the tests labelled grading
#   make test BROWSER=student-exam  builds tavi and runs tests/browser/student-exam.test.mjs

JOBS ?= $(shell nproc)
# Tests spend much of their time waiting (for Chromium, a server, a timer): one more at a time than
# cores keeps the CPU busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
ADDR ?= :8080
DATA ?= ./data
WERROR := $(if $(CI),ON,OFF)

# ccache keys on paths relative to the checkout, so a fresh clone in another folder reuses the
# objects an earlier build of the same sources left in the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test deps build-release configure-test build-test clean

deps:
	bash scripts/install-deps

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_TESTS=OFF
	cmake --build build/release --target tavi -j $(JOBS)

run: build-release
	./build/release/tavi -addr $(ADDR) -data $(DATA)

# Line tables only (-g1): sanitizer reports keep their file:line, and the build spends far less
# time writing debug information for every template instance.
configure-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
	  -DTAVI_SANITIZE=ON -DTAVI_WERROR=$(WERROR)

ifneq ($(AREA),)
build-test: configure-test
	cmake --build build/test -j $(JOBS) --target test_$(AREA)
test: build-test
	ctest --test-dir build/test -j $(TEST_JOBS) --output-on-failure -L '^$(AREA)$$'
else ifneq ($(BROWSER),)
build-test: configure-test
	cmake --build build/test -j $(JOBS) --target tavi
test: build-test
	ctest --test-dir build/test --output-on-failure -R '^browser/$(BROWSER)$$'
else
build-test: configure-test
	cmake --build build/test -j $(JOBS)
test: build-test
	ctest --test-dir build/test -j $(TEST_JOBS) --output-on-failure
endif

clean:
	rm -rf build
