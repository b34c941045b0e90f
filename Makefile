# Everything runs with one Python and what is installed beside it. Given none
# (`make test`), that is a virtual environment of the checkout's own, made from
# the python3 on PATH: a distribution's Python refuses installs into itself.
# Given one (`make test PYTHON=/path/venv/bin/python`), it needs no place on PATH.
VENV := .venv
ifeq ($(origin PYTHON),undefined)
PYTHON := $(VENV)/bin/python
ENVIRONMENT := environment
endif
# An empty one (PYTHON=) names no Python: one line says so before anything runs.
ifeq ($(strip $(PYTHON)),)
$(error PYTHON is empty: name a Python (PYTHON=/path/venv/bin/python), or leave it out for the checkout's own .venv)
endif
.DEFAULT_GOAL := install
# A path as one word for the shell, whatever it holds (a single quote too): the
# checkout, the named Python and the commands beside it may hold spaces.
quote = '$(subst ','\'',$(1))'
PY := $(call quote,$(PYTHON))
PIP := $(PY) -m pip
# Where the commands installed beside that Python are (quelmark, clang-format):
# those run, never others on PATH. Looked up when a recipe that runs one starts,
# after its install.
SCRIPTS = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
QUELMARK = $(call quote,$(SCRIPTS)/quelmark)
EXAMPLE := examples

# Installs the requirements that pyproject.toml lists under the keys $(1), e.g.
# ["project"]["optional-dependencies"]["lint"], without building the package.
install_listed = $(PY) -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))$(1)))' \
	| $(PIP) install -q -r /dev/stdin

.PHONY: install install-test demo test bench dev asan asan-build fuzz fuzz-build lint environment

# One recipe at a time, even under make -j (or MAKEFLAGS=-j): most goals install into
# the one environment or build under build/, where two pip runs at once break each
# other. Named with no prerequisites, this holds for the whole Makefile in every GNU
# make (4.4 would then serialise only the prerequisites of the targets named).
.NOTPARALLEL:

# Checked by every goal that uses it, so one whose Python an upgrade removed is
# made again; a .venv this Makefile did not make is never touched.
ifdef ENVIRONMENT
environment:
	sh tools/venv.sh $(VENV)
endif

install: $(ENVIRONMENT)
	$(PIP) install .

# The package is built by install alone; this adds the test extra's requirements.
install-test: install
	$(call install_listed,["project"]["optional-dependencies"]["test"])

# Editable install that rebuilds changed native modules on import; it builds in
# this environment, so the build's own requirements and tools go in first.
dev: $(ENVIRONMENT)
	$(call install_listed,["build-system"]["requires"])
	$(PIP) install -q cmake ninja
	$(PIP) install --no-build-isolation --config-settings=editable.rebuild=true -e ".[test]"

DEMO_OUT := build/demo

# Analyse the example build, then compare it with its previous release.
demo: install
	$(QUELMARK) analyze --map $(EXAMPLE)/baseline/firmware.map --config $(EXAMPLE)/quelmark.toml \
		--target example-cortex-m4 --json-out $(DEMO_OUT)/baseline.json > /dev/null
	$(QUELMARK) analyze --map $(EXAMPLE)/firmware.map --linker $(EXAMPLE)/firmware.ld \
		--elf $(EXAMPLE)/firmware.elf --config $(EXAMPLE)/quelmark.toml \
		--target example-cortex-m4 --json-out $(DEMO_OUT)/report.json \
		--baseline $(DEMO_OUT)/baseline.json \
		--diag-archive $(DEMO_OUT)/diag.zip
	@echo
	$(QUELMARK) diff $(DEMO_OUT)/report.json $(DEMO_OUT)/baseline.json --json-out $(DEMO_OUT)/diff.json

test: install-test
	$(PY) -m pytest -q

bench: install
	$(PY) -m bench

# The sanitizer build lives beside the ordinary one (its own build tree, installed into
# build/asan-site ahead of the environment's package), so neither rebuilds the other.
ASAN_SITE := $(CURDIR)/build/asan-site
# The C++ runtime goes in with the sanitizer, so host errors thrown through C++ unwind.
# An allocation too large for any machine (a size an input dictates) fails as it does
# without the sanitizer, as the host's MemoryError the suite expects, not as an abort.
ASAN_PRELOAD = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)
ASAN_ENV = PYTHONPATH=$(call quote,$(ASAN_SITE)) LD_PRELOAD="$(ASAN_PRELOAD)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1

asan-build: $(ENVIRONMENT)
	$(call install_listed,["project"]["optional-dependencies"]["test"])
	QUELMARK_SANITIZE=address,undefined $(PIP) install -q --no-deps --upgrade \
		--target $(call quote,$(ASAN_SITE)) --config-settings=build-dir=build/asan .
	$(ASAN_ENV) $(PY) -c 'import quelmark, sys; sys.exit(sys.argv[1] not in quelmark.__file__)' \
		$(call quote,$(ASAN_SITE))

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: asan-build
	$(ASAN_ENV) $(PY) -m pytest -q

# A coverage build for fuzzing: clang instruments the native code for the fuzzer (gcc
# gives none it can read); undefined behaviour traps, as the fuzzer's runtime has no
# handlers of its own. Needs clang (Debian: apt-get install clang) and atheris.
# LD_PRELOAD splits at every space, so the fuzzer's runtime is named there alone and
# found through LD_LIBRARY_PATH, whose entries may hold spaces.
FUZZ_SITE := $(CURDIR)/build/fuzz-site
FUZZ_ENV = PYTHONPATH=$(call quote,$(FUZZ_SITE)) ASAN_OPTIONS=detect_leaks=0 \
	LD_LIBRARY_PATH="$$($(PY) -c 'import atheris; print(atheris.path())')$${LD_LIBRARY_PATH:+:$$LD_LIBRARY_PATH}" \
	LD_PRELOAD="asan_with_fuzzer.so $$(gcc -print-file-name=libstdc++.so)"

fuzz-build: $(ENVIRONMENT)
	$(PIP) install -q atheris
	CC=clang CXX=clang++ CXXFLAGS=-fsanitize-trap=undefined \
		QUELMARK_SANITIZE=address,undefined,fuzzer-no-link $(PIP) install -q --no-deps --upgrade \
		--target $(call quote,$(FUZZ_SITE)) --config-settings=build-dir=build/fuzz .

# Every fuzz harness for FUZZ_SECONDS, one after the other. New inputs go to
# build/fuzz-out/<module>/, failures to build/fuzz-out/<module>-crash-*; a failure
# found joins tests/fuzz/corpus/<module>/ with its fix.
FUZZ_SECONDS ?= 600
FUZZ_HARNESSES = $(patsubst tests/fuzz/fuzz_%.py,%,$(wildcard tests/fuzz/fuzz_*.py))
fuzz: fuzz-build
	for name in $(FUZZ_HARNESSES); do \
		mkdir -p build/fuzz-out/$$name && \
		$(FUZZ_ENV) $(PY) tests/fuzz/fuzz_$$name.py build/fuzz-out/$$name tests/fuzz/corpus/$$name \
			-max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 \
			-artifact_prefix=build/fuzz-out/$$name- || exit 1; \
	done

# Every C++ source and header of the package, its support library and the tests.
CXX_SOURCES = $(shell find src tests -name '*.cpp' -o -name '*.h')

# The pinned tools of the lint extra, installed without building the package.
lint: $(ENVIRONMENT)
	$(call install_listed,["project"]["optional-dependencies"]["lint"])
	$(PY) -m ruff check .
	$(PY) -m ruff format --check .
	$(call quote,$(SCRIPTS)/clang-format) --dry-run -Werror $(CXX_SOURCES)
