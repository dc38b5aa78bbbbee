# The README's commands: demo, test, bench, sanitize.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
RLIB := $(BUILD)/Rlib
# RFILTER=name runs only the R test files matching name.
RFILTER ?=
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)

.PHONY: all deps cmake rlib test ctest rtest demo bench bench-compare sanitize clean

all: cmake

deps:
	@bash tools/deps.sh

cmake: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The R package, built as a source tarball and installed into build/Rlib.
rlib: deps
	@mkdir -p $(RLIB)
	@rm -f $(BUILD)/Korvat_$(VERSION).tar.gz
	@cd $(BUILD) && R CMD build --no-build-vignettes --no-manual $(CURDIR) >/dev/null
	@MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-test-load -l $(RLIB) $(BUILD)/Korvat_$(VERSION).tar.gz >$(BUILD)/install.log 2>&1 || (cat $(BUILD)/install.log; exit 1)

test: cmake rlib
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) > ctest.log 2>&1; tail -n 30 ctest.log | grep -v '^\s*$$' || true
	@Rscript tools/run-r-tests.R $(RLIB) $(BUILD)/r-results.txt '$(RFILTER)' || echo "0 1" > $(BUILD)/r-results.txt
	@bash tools/summary.sh $(BUILD)/ctest.log $(BUILD)/r-results.txt

demo: rlib
	@KORVAT_RLIB=$(RLIB) Rscript tools/demo.R

bench: cmake
	@bash bench/run.sh $(BUILD)

# Every family's EM iteration beside mclust's VVV iteration, same run, data and start.
bench-compare: rlib
	@Rscript bench/compare.R $(RLIB)

sanitize: deps
	@cmake -S . -B $(BUILD)-asan -DKORVAT_SANITIZE=ON -DKORVAT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan
