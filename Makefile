# Set-up, build, tests, demo and benchmarks. Every job does its own set-up,
# so `make test` on a fresh machine installs what it needs first.
PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
BUILD  := build
# Tools of the venv (meson, ninja, cython) come first on the path.
export PATH := $(abspath $(BIN)):$(PATH)
APT_PACKAGES := g++ pkg-config libeigen3-dev libboost-dev libgtest-dev libbenchmark-dev graphviz clang-format
# The development build has the core's tests and benchmarks; a user's wheel has neither.
DEV_SETUP := -Csetup-args=-Dtests=true -Csetup-args=-Dbenchmarks=true
# The Debian package's clang-format (the version the sources are formatted with).
CLANG_FORMAT ?= /usr/bin/clang-format

.PHONY: all setup apt deps build lint test test-cpp test-py test-core sanitize tsan demo wheel-check bench clean FORCE

all: test

setup: build

# Debian packages of the build; only the missing ones are installed.
apt:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  echo "== set-up 1/3: Debian packages:$$missing (apt-get install$${SUDO:+, through sudo})"; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# The virtual environment with the pinned dependencies and build tools.
$(VENV)/.deps-stamp: constraints.txt
	@echo "== set-up 2/3: Python packages pinned in constraints.txt into $(VENV) (about 2.9 GB; a few minutes the first time)"
	$(PYTHON) -m venv $(VENV)
	$(BIN)/pip install -q --upgrade pip==24.3.1
	$(BIN)/pip install -q -r constraints.txt
	touch $@

deps: apt $(VENV)/.deps-stamp

# The set-up arguments of the development build, rewritten only when they change, so that
# editing the Makefile reinstalls the package only when the arguments are new.
$(VENV)/.dev-setup-args: $(VENV)/.deps-stamp FORCE
	@echo '$(DEV_SETUP)' | cmp -s - $@ || echo '$(DEV_SETUP)' > $@

# Editable build: the extension modules are rebuilt on import when sources change.
# The compile steps are shown as they run (the whole log in $(BUILD)/pip-build.log).
$(BUILD)/.build-stamp: $(VENV)/.deps-stamp pyproject.toml meson_options.txt $(VENV)/.dev-setup-args
	@echo "== set-up 3/3: editable build in $(BUILD)/ of the C++ core and the extension modules" \
	  "(the first build takes about 8 minutes on 8 cores; later ones only recompile what changed)"
	@mkdir -p $(BUILD)
	$(BIN)/python tools/build_progress.py $(BUILD)/pip-build.log -- \
	  $(BIN)/pip install -v --no-build-isolation --no-deps -Cbuild-dir=$(BUILD) $(DEV_SETUP) -e .
	touch $@

build: deps $(BUILD)/.build-stamp
	$(BIN)/ninja -C $(BUILD)

test-cpp: build
	$(BIN)/meson test -C $(BUILD) --print-errorlogs

test-py: build
	$(BIN)/python -m pytest -q

# Lint and format checks (ruff, cython-lint, a Cython compile of every .pxd, clang-format): one
# script, which the pre-commit hook runs too on the files of a commit (tools/lint says what it checks).
lint: deps
	CLANG_FORMAT=$(CLANG_FORMAT) tools/lint

# The checks come first: a lint failure stops `make test` (and CI) before the build.
test: lint test-cpp test-py

# The C++ core on its own (no Python package, no Cython): configure, build, test.
test-core: deps
	[ -f build-core/build.ninja ] || $(BIN)/meson setup build-core -Dcore_only=true -Dtests=true
	$(BIN)/ninja -C build-core
	$(BIN)/meson test -C build-core --print-errorlogs

# The core's tests under AddressSanitizer and UndefinedBehaviorSanitizer (any report fails).
sanitize: deps
	[ -f build-asan/build.ninja ] || $(BIN)/meson setup build-asan -Dcore_only=true -Dtests=true \
	  -Dbuildtype=debugoptimized -Db_sanitize=address,undefined -Db_lundef=false
	$(BIN)/ninja -C build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(BIN)/meson test -C build-asan --print-errorlogs

# The core's tests under ThreadSanitizer (any report fails): all of them, or those TSAN_TESTS
# names (a GoogleTest filter: `make tsan TSAN_TESTS='*Thread*'` for the tests named after
# their threads). The functions' entries and exits are not instrumented: the resolvers of the
# functions built for several processors run before the sanitizer starts, and would crash in
# its hooks (the reports then give each access's own function alone).
TSAN_TESTS ?= *
tsan: deps
	[ -f build-tsan/build.ninja ] || $(BIN)/meson setup build-tsan -Dcore_only=true -Dtests=true \
	  -Dbuildtype=debugoptimized -Db_sanitize=thread -Db_lundef=false \
	  -Dcpp_args=--param=tsan-instrument-func-entry-exit=0
	$(BIN)/ninja -C build-tsan
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 build-tsan/cpp/tests/qtz_tests --gtest_filter='$(TSAN_TESTS)'

# Each example writes under demo_output/<example>/ of the working directory ($$QTZ_DEMO_DIR instead
# of demo_output/ when set); the last line says what ran and where the pictures are.
DEMOS := $(sort $(wildcard examples/*.py))
demo: build
	@for f in $(DEMOS); do echo "== $$f"; $(BIN)/python $$f || exit 1; done
	@out="$${QTZ_DEMO_DIR:-$$PWD/demo_output}"; \
	  echo "make demo: ran $(words $(DEMOS)) examples ($(notdir $(basename $(DEMOS)))); their files are under" \
	    "$$out/<example>/; pictures: $$(cd "$$out" && find . -name '*.png' | sed 's|^\./||' | sort | tr '\n' ' ')"

# A user's build: `pip install .` into a fresh environment (no tests, no benchmarks), then every
# extension module of the installed package imported from outside the source tree.
WHEEL_ENV := build-wheel/venv
wheel-check: apt
	rm -rf build-wheel
	$(PYTHON) -m venv $(WHEEL_ENV)
	$(WHEEL_ENV)/bin/pip install -q --upgrade pip==24.3.1
	$(WHEEL_ENV)/bin/pip install -q -c constraints.txt .
	cd build-wheel && venv/bin/python $(abspath .ci/import_smoke.py)

bench: build
	$(BIN)/pip install -q -r bench/requirements.txt -c constraints.txt
	$(BIN)/python bench/run.py

FORCE:

clean:
	rm -rf $(BUILD) build-core build-asan build-tsan build-wheel
