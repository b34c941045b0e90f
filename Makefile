PYTHON ?= python3
PIP := $(PYTHON) -m pip
EXAMPLE := examples

.PHONY: install install-test demo test bench dev asan lint

install:
	$(PIP) install .

install-test:
	$(PIP) install ".[test]"

# Editable install that rebuilds changed native modules on import.
dev:
	$(PIP) install --no-build-isolation -Ceditable.rebuild=true -e ".[test]"

DEMO_OUT := build/demo

# Analyse the example build, then compare it with its previous release.
demo: install
	quelmark analyze --map $(EXAMPLE)/baseline/firmware.map --config $(EXAMPLE)/quelmark.toml \
		--target example-cortex-m4 --json-out $(DEMO_OUT)/baseline.json > /dev/null
	quelmark analyze --map $(EXAMPLE)/firmware.map --linker $(EXAMPLE)/firmware.ld \
		--elf $(EXAMPLE)/firmware.elf --config $(EXAMPLE)/quelmark.toml \
		--target example-cortex-m4 --json-out $(DEMO_OUT)/report.json \
		--baseline $(DEMO_OUT)/baseline.json \
		--diag-archive $(DEMO_OUT)/diag.zip
	@echo
	quelmark diff $(DEMO_OUT)/report.json $(DEMO_OUT)/baseline.json --json-out $(DEMO_OUT)/diff.json

test: install-test
	$(PYTHON) -m pytest -q

bench: install
	$(PYTHON) -m bench

asan:
	QUELMARK_SANITIZE=address,undefined $(PIP) install ".[test]"
	# The C++ runtime goes in with the sanitizer, so host errors thrown through C++ unwind.
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
		ASAN_OPTIONS=detect_leaks=0 \
		$(PYTHON) -m pytest -q tests/parsers

# Every C++ source and header of the package, its support library and the tests.
CXX_SOURCES = $(shell find src tests -name '*.cpp' -o -name '*.h')

# The pinned tools of the lint extra, installed without building the package.
lint:
	$(PYTHON) -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"]))' \
		| $(PIP) install -q -r /dev/stdin
	$(PYTHON) -m ruff check .
	$(PYTHON) -m ruff format --check .
	clang-format --dry-run -Werror $(CXX_SOURCES)
