# Build, test and demo entry points. `make demo` and `make test` first make
# sure the Debian packages they need are installed (tools/setup.sh).

R       ?= R
RSCRIPT ?= Rscript
# Debian's interpreter: the first python3 on PATH may be a slow launcher shim.
PYTHON  ?= /usr/bin/python3
BUILD   := build
RLIB    := $(abspath $(BUILD)/Rlib)
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

export TARNVEL_TEST_PYTHON := $(PYTHON)
# The suites and the demo print and compare non-ASCII text, so they run in a
# UTF-8 locale whatever the caller's is (CI may set none). C.UTF-8 is part of
# Debian's C library.
export LC_ALL := C.UTF-8

.PHONY: all setup install demo test test-native test-sanitize test-windows test-python test-r fuzz soak soak-short fuzz-short clean

all: install

setup:
	@sh tools/setup.sh

# The package, installed into a library of the build tree.
# Installs are serialised with a lock, since R compiles inside src/.
install: setup
	@mkdir -p $(RLIB)
	@flock $(BUILD)/install.lock sh -c '$(R) CMD INSTALL --preclean --library=$(RLIB) . \
	  >$(BUILD)/install.log 2>&1; status=$$?; rm -f src/*.o src/*/*.o src/*.so; exit $$status' \
	  || { cat $(BUILD)/install.log; exit 1; }

demo: install
	R_LIBS=$(RLIB) $(RSCRIPT) examples/demo.R

# examples/report.Rmd rendered to $(BUILD)/report/report.html: R and Python
# chunks, a pandas table and a matplotlib figure.
.PHONY: report
report: install
	TARNVEL_PYTHON=$(PYTHON) R_LIBS=$(RLIB) $(RSCRIPT) -e \
	  'rmarkdown::render("examples/report.Rmd", output_dir = "$(BUILD)/report", intermediates_dir = tempdir(), quiet = TRUE)'
	@echo "Written: $(BUILD)/report/report.html"

# Every suite, each ending in its own summary line; a failing suite makes the
# whole target fail, but the others still run. At the end a recap gives one
# line per suite: whether it passed and the last summary line it printed
# (its standard output is kept in $(BUILD)/test-logs/ for that).
TEST_SUITES = test-native test-sanitize test-windows test-python test-r test-interactive check soak-short fuzz-short
TEST_LOGS := $(BUILD)/test-logs

test: setup
	@mkdir -p $(TEST_LOGS); failed=""; recap=""; \
	for suite in $(TEST_SUITES); do \
	  log=$(TEST_LOGS)/$$suite.log; rm -f $$log.status; \
	  { $(MAKE) --no-print-directory $$suite; echo $$? >$$log.status; } | tee $$log; \
	  status=$$(cat $$log.status 2>/dev/null || echo 1); \
	  summary=$$(grep -aiE '[0-9]+ (tests )?passed|[0-9]+ (tests )?failed' $$log | tail -n 1 | tr -d '\r'); \
	  if [ "$$status" = "0" ]; then verdict=passed; else verdict=FAILED; failed="$$failed $$suite"; fi; \
	  recap="$$recap$$suite: $$verdict ($${summary:-no summary line})\n"; \
	done; \
	echo; echo "Suites:"; printf '%b' "$$recap" | sed 's/^/  /'; \
	if [ -n "$$failed" ]; then echo "Failed suites:$$failed"; exit 1; fi

fuzz-short: setup
	FUZZ_SECONDS=25 sh tests/fuzz/run.sh

# GoogleTest suite against scripted fake children, built from the one build
# graph (CMakeLists.txt); ctest prints the summary, and finding no test at
# all counts as a failure.
test-native: setup
	cmake -S . -B $(BUILD)/native -DTARNVEL_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/native -j $(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(BUILD)/native-asan -DTARNVEL_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DTARNVEL_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD)/native-asan -j $(JOBS)
	cd $(BUILD)/native-asan && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The native suite cross-built for Windows with mingw-w64 and run under
# wine (tools/test-windows.sh installs mingw-w64 and wine as root).
test-windows:
	JOBS=$(JOBS) sh tools/test-windows.sh $(BUILD)/windows

# libFuzzer targets on the result-line parser and on whole reply streams.
fuzz: setup
	FUZZ_SECONDS=$${FUZZ_SECONDS:-30} sh tests/fuzz/run.sh

# Leak soak: descriptors, children and memory after long runs. `make soak`
# is the full run; `make test` runs a shortened form.
soak: install
	R_LIBS=$(RLIB) $(RSCRIPT) tests/soak/soak.R

soak-short: install
	SOAK_CYCLES=150 R_LIBS=$(RLIB) $(RSCRIPT) tests/soak/soak.R

# The wrapper script on its own, over real pipes.
test-python: setup
	$(PYTHON) tests/python/run.py

# The installed package through real R and real Python.
test-r: install
	R_LIBS=$(RLIB) $(RSCRIPT) tests/run_testthat.R

# Ctrl-C typed into a real interactive R in a terminal (tmux).
.PHONY: test-interactive
test-interactive: install
	RLIB=$(RLIB) R=$(R) bash tests/interactive/run.sh

# Floors and our own figures from one run on this machine; the report goes
# to standard output and bench/results/ (latest.md, values.md,
# throughput.png). reticulate, the peer the value figures are compared
# with, is installed when run as root; otherwise the command is printed and
# those figures show only our side.
.PHONY: bench
bench: setup
	@if dpkg-query -W -f='$${Status}' r-cran-reticulate 2>/dev/null | grep -q "install ok installed"; then :; \
	elif [ "$$(id -u)" = "0" ]; then DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends r-cran-reticulate; \
	else echo "For the comparison with reticulate run as root:  apt-get install -y --no-install-recommends r-cran-reticulate" >&2; fi
	PYTHON=$(PYTHON) R=$(R) RSCRIPT=$(RSCRIPT) sh bench/run.sh

# R CMD check on the built tarball (no PDF manual). Fails on any ERROR or
# WARNING; NOTEs are shown. Built under the install lock, so no object file
# of a concurrent install ends up in the tarball.
.PHONY: check
check: setup
	@rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	@cd $(BUILD)/check && flock ../install.lock $(R) CMD build --no-build-vignettes $(CURDIR) \
	  >build.log 2>&1 || { cat build.log; echo "0 passed, 1 failed"; exit 1; }
	@cd $(BUILD)/check && $(R) CMD check --no-manual Tarnvel_*.tar.gz \
	  >check.log 2>&1; cat check.log; \
	status=$$(grep '^Status:' check.log); \
	if [ -n "$$status" ] && ! echo "$$status" | grep -q 'ERROR\|WARNING'; then \
	  echo "1 passed, 0 failed"; \
	else \
	  echo "0 passed, 1 failed"; exit 1; \
	fi

clean:
	rm -rf $(BUILD) src/*.o src/*/*.o src/*.so
