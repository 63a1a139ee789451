# Shortcuts over the CMake presets.
.PHONY: all dev test tsan release bench clean
all: dev
dev:
	cmake --preset dev && cmake --build --preset dev
test:
	./scripts/test
tsan:
	cmake --preset tsan && cmake --build --preset tsan && setarch $$(uname -m) -R ctest --preset tsan
release:
	cmake --preset release && cmake --build --preset release
bench:
	cmake --preset bench && cmake --build --preset bench
clean:
	rm -rf build
