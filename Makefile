# The two commands a newcomer needs: `make run` and `make test`.
# Both install what is missing first (scripts/install-deps.sh is idempotent).

JOBS ?= $(shell nproc)
BUILD ?= build
# CI builds with warnings as errors.
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-unit test-asan test-tsan test-fuzz bench demo package clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCORVANE_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	ninja -C $(BUILD)

run: build
	mkdir -p out
	./$(BUILD)/src/app/corvane-collector -c examples/local.yaml

# Everything: the main build's whole suite (unit and real-peer tests), the unit
# tests again under ASan+UBSan, and a bounded libFuzzer run of the parser.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900
	$(MAKE) test-asan test-tsan test-fuzz

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCORVANE_WERROR=$(WERROR) -DCORVANE_SANITIZE=ON \
	  -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	ninja -C build-asan
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit --timeout 900

# The tests of the threaded paths (correlation shards and their router, the
# UDP hand-off, the channels and state maps they use, the enrichment workers,
# the g-stream workers and the packet loop that feeds them, the per-thread
# UUID streams and the file output they share, and the publishers: the
# custody core, the AMQP worker pool and the STOMP publisher) under
# ThreadSanitizer.
TSAN_TARGETS := app_correlation_shards_test app_run_mode_test input_test common_channel_test collector_test \
  collector_enrichment_test app_emission_test connectors_file_connector_test \
  publish_custody_test amqp_worker_pool_test stomp_publisher_test
TSAN_TESTS := PacketRouter|CorrelationShards|ProcessPackets|ServerStatusTable|UDPListener|ChannelTest|StateMap|Enrichment|WLCGTest|GStreamWorkers|FileConnector|Custody|PublishWorker|WorkerPool|StompPublisher
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCORVANE_WERROR=$(WERROR) -DCORVANE_TSAN=ON \
	  -DCORVANE_BENCH=OFF >/dev/null
	ninja -C build-tsan $(TSAN_TARGETS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) \
	  -R '$(TSAN_TESTS)' --timeout 900

test-fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_WERROR=$(WERROR) >/dev/null
	ninja -C build-fuzz
	ctest --test-dir build-fuzz --output-on-failure --timeout 600 -j2

bench: build
	bash bench/run.sh

# The Debian package, in build-package/package/: CPack's DEB generator over
# the install rules (cmake/packaging.cmake). A build directory of its own, so
# the version and commit it stamps into the binary never linger in $(BUILD).
# PACKAGE_MAINTAINER="Name <address>" names who answers for the package
# (its Maintainer field); left empty, the build directory keeps what it had,
# at first a placeholder.
VERSION ?= 0.1.0
PKG_BUILD ?= build-package
PACKAGE_MAINTAINER ?=
package: deps
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCORVANE_WERROR=$(WERROR) -DCORVANE_BENCH=OFF $(CMAKE_FLAGS) \
	  -DCORVANE_VERSION=$(VERSION) \
	  $(if $(PACKAGE_MAINTAINER),-DCORVANE_PACKAGE_MAINTAINER="$(PACKAGE_MAINTAINER)") \
	  -DCORVANE_COMMIT=$$(git rev-parse --short HEAD 2>/dev/null || echo none) \
	  -DCORVANE_BUILD_DATE=$$(date -u +%Y-%m-%dT%H:%M:%SZ) -DCORVANE_BUILT_BY="make package" >/dev/null
	ninja -C $(PKG_BUILD) corvane-collector corvane-streamgen corvane-package-docs
	cd $(PKG_BUILD) && cpack -G DEB -B package
	@ls $(PKG_BUILD)/package/*.deb

# A private XRootD server wired to a collector; copies a file and prints the records.
demo: deps
	BUILD=$(BUILD) timeout 600 bash scripts/demo.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-package
