# The README's two commands.
#   make run   installs what is missing, builds and starts the server on :8080 with ./data
#   make test  installs what is missing, builds the sanitizer configuration and runs every test

JOBS ?= $(shell nproc)
ADDR ?= :8080
DATA ?= ./data
WERROR := $(if $(CI),ON,OFF)

# ccache keys on paths relative to the checkout, so a fresh clone in another folder reuses the
# objects an earlier build of the same sources left in the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test deps build-release build-test clean

deps:
	bash scripts/install-deps

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_TESTS=OFF
	cmake --build build/release --target tavi -j $(JOBS)

run: build-release
	./build/release/tavi -addr $(ADDR) -data $(DATA)

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTAVI_SANITIZE=ON -DTAVI_WERROR=$(WERROR)
	cmake --build build/test -j $(JOBS)

test: build-test
	ctest --test-dir build/test -j $(JOBS) --output-on-failure

clean:
	rm -rf build
