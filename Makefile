PYTHON ?= python3
PIP := $(PYTHON) -m pip
EXAMPLE := examples

.PHONY: install install-test demo test bench dev asan asan-build fuzz lint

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
		--diag-archive $(DEMO_OUT)/diag.zip
	@echo
	quelmark diff $(DEMO_OUT)/report.json $(DEMO_OUT)/baseline.json --json-out $(DEMO_OUT)/diff.json

test: install-test
	$(PYTHON) -m pytest -q

bench: install
	$(PYTHON) -m bench

# The sanitizer build lives beside the ordinary one (its own build tree, installed into
# build/asan-site ahead of the environment's package), so neither rebuilds the other.
ASAN_SITE := $(CURDIR)/build/asan-site
# The C++ runtime goes in with the sanitizer, so host errors thrown through C++ unwind.
ASAN_PRELOAD = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)
ASAN_ENV = PYTHONPATH=$(ASAN_SITE) LD_PRELOAD="$(ASAN_PRELOAD)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1

asan-build:
	$(PYTHON) -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))' \
		| $(PIP) install -q -r /dev/stdin
	QUELMARK_SANITIZE=address,undefined $(PIP) install -q --no-deps --upgrade \
		--target $(ASAN_SITE) -Cbuild-dir=build/asan .
	$(ASAN_ENV) $(PYTHON) -c 'import quelmark, sys; sys.exit("$(ASAN_SITE)" not in quelmark.__file__)'

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: asan-build
	$(ASAN_ENV) $(PYTHON) -m pytest -q

# Every fuzz harness for FUZZ_SECONDS under the sanitizers (atheris, installed here).
# New inputs go to build/fuzz/<module>/, failures to build/fuzz/<module>-crash-*;
# a failure found joins tests/fuzz/corpus/<module>/ with its fix.
FUZZ_SECONDS ?= 600
FUZZ_HARNESSES = $(patsubst tests/fuzz/fuzz_%.py,%,$(wildcard tests/fuzz/fuzz_*.py))
fuzz: asan-build
	$(PIP) install -q atheris
	for name in $(FUZZ_HARNESSES); do \
		mkdir -p build/fuzz/$$name && \
		$(ASAN_ENV) $(PYTHON) tests/fuzz/fuzz_$$name.py build/fuzz/$$name tests/fuzz/corpus/$$name \
			-max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 \
			-artifact_prefix=build/fuzz/$$name- || exit 1; \
	done

# Every C++ source and header of the package, its support library and the tests.
CXX_SOURCES = $(shell find src tests -name '*.cpp' -o -name '*.h')

# The pinned tools of the lint extra, installed without building the package.
lint:
	$(PYTHON) -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"]))' \
		| $(PIP) install -q -r /dev/stdin
	$(PYTHON) -m ruff check .
	$(PYTHON) -m ruff format --check .
	clang-format --dry-run -Werror $(CXX_SOURCES)
