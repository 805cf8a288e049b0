# The Morvalen gateway in a container.
#
#   docker build -t morvalen-gateway .
#   docker run --rm -p 8080:8080 \
#     -v "$PWD/config.json:/etc/morvalen/config.json:ro" morvalen-gateway
# or, without a file, from the environment alone:
#   docker run --rm -p 8080:8080 \
#     -e CONFIGURATOR_GRPC_SERVERCONFIG_ADDR=backend.example:50051 morvalen-gateway
#
# The gateway reads config.json from its working directory, /etc/morvalen. Without one it falls
# back to the image's config.example.json, which only listens on :8080 and leaves the backend
# address to the environment. Environment variables override either file (docs/configuration.md).
# The image also holds morvalen-call, morvalen-config and morvalen-example-backend:
#   docker run --rm -v "$PWD/config.json:/etc/morvalen/config.json:ro" morvalen-gateway \
#     morvalen-config
#   docker run --rm morvalen-gateway morvalen-example-backend --addr 0.0.0.0:50051

# ---- Build: the project's own setup and build scripts, tests and benchmarks left out; the
# install strips the programs.
FROM debian:bookworm AS build
WORKDIR /src
# Setup first, on its own, so that the package layer survives changes to the sources.
COPY scripts/setup scripts/setup
RUN scripts/setup && rm -rf /var/lib/apt/lists/*
COPY . .
RUN BUILD_DIR=/src/build scripts/build -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX=/usr/local -DMORVALEN_BUILD_TESTS=OFF -DMORVALEN_BUILD_BENCH=OFF \
 && DESTDIR=/stage cmake --install /src/build

# ---- Runtime: the packages of exactly the shared libraries the programs load (ldd of the
# programs, through dpkg -S; tests/deploy/image_test.cpp checks this list against the built
# programs), and tini. Nothing to build with.
FROM debian:bookworm-slim AS runtime
# tini runs as process 1: the gateway installs no signal handlers, and process 1 ignores a SIGTERM
# it does not handle, so without tini `docker stop` would wait for its time-out.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libabsl20220623 libc-ares2 libc6 libgcc-s1 libgrpc++1.51 libgrpc29 libnghttp2-14 \
      libprotobuf32 libre2-9 libssl3 libstdc++6 libtcmalloc-minimal4 libtomlplusplus3 \
      libyaml-cpp0.7 zlib1g \
      tini \
 && rm -rf /var/lib/apt/lists/*
RUN useradd --system --uid 10001 --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin morvalen
COPY --from=build /stage/usr/local/bin/ /usr/local/bin/
COPY --from=build /stage/usr/local/share/morvalen/ /usr/local/share/morvalen/
COPY deploy/docker/config.example.json /etc/morvalen/config.example.json
WORKDIR /etc/morvalen
# Numeric, so that Kubernetes' runAsNonRoot can check it.
USER 10001:10001
EXPOSE 8080
ENTRYPOINT ["/usr/bin/tini", "--"]
CMD ["morvalen-gateway"]
