# Set-up, build, tests, demo and benchmarks. Every job does its own set-up,
# so `make test` on a fresh machine installs what it needs first.
PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
BUILD  := build
# Tools of the venv (meson, ninja, cython) come first on the path.
export PATH := $(abspath $(BIN)):$(PATH)
APT_PACKAGES := g++ pkg-config libeigen3-dev libboost-dev libgtest-dev libbenchmark-dev graphviz

.PHONY: all setup apt deps build test test-cpp test-py demo bench clean

all: test

setup: build

# Debian packages of the build; only the missing ones are installed.
apt:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# The virtual environment with the pinned dependencies and build tools.
$(VENV)/.deps-stamp: constraints.txt
	$(PYTHON) -m venv $(VENV)
	$(BIN)/pip install -q --upgrade pip==24.3.1
	$(BIN)/pip install -q -r constraints.txt
	touch $@

deps: apt $(VENV)/.deps-stamp

# Editable build: the extension modules are rebuilt on import when sources change.
$(BUILD)/.build-stamp: $(VENV)/.deps-stamp pyproject.toml
	$(BIN)/pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(BUILD) -e .
	touch $@

build: deps $(BUILD)/.build-stamp
	$(BIN)/ninja -C $(BUILD)

test-cpp: build
	$(BIN)/meson test -C $(BUILD) --print-errorlogs

test-py: build
	$(BIN)/python -m pytest -q

test: test-cpp test-py

demo: build
	@for f in $(wildcard examples/*.py); do echo "== $$f"; $(BIN)/python $$f || exit 1; done

bench: build
	$(BIN)/pip install -q -r bench/requirements.txt -c constraints.txt
	$(BIN)/python bench/run.py

clean:
	rm -rf $(BUILD)
