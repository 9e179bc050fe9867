# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build run test package bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run-app.sh $(BUILD)

test: deps
	bash scripts/run-tests.sh

package: build
	rm -rf dist/quillfen
	mkdir -p dist
	cp -r $(BUILD)/dist/quillfen dist/quillfen
	@echo "dist/quillfen/quillfen"

bench: build
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-windows dist
