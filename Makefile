PYTHON ?= python3
PIP := $(PYTHON) -m pip
EXAMPLE := examples

.PHONY: install install-test demo test bench dev asan

install:
	$(PIP) install .

install-test:
	$(PIP) install ".[test]"

# Editable install that rebuilds changed native modules on import.
dev:
	$(PIP) install --no-build-isolation -Ceditable.rebuild=true -e ".[test]"

demo: install
	quelmark analyze --map $(EXAMPLE)/firmware.map --linker $(EXAMPLE)/firmware.ld \
		--config $(EXAMPLE)/quelmark.toml \
		--elf $(EXAMPLE)/firmware.elf --target example-cortex-m4

test: install-test
	$(PYTHON) -m pytest -q

bench: install
	$(PYTHON) -m bench

asan:
	QUELMARK_SANITIZE=address,undefined $(PIP) install ".[test]"
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
		$(PYTHON) -m pytest -q tests/parsers
