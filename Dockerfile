# The Morvalen gateway in a container.
#
#   docker build -t morvalen-gateway .
#   docker run --rm -p 8080:8080 -p 127.0.0.1:8081:8081 \
#     -v "$PWD/config.json:/etc/morvalen/config.json:ro" morvalen-gateway
# or, without a file, from the environment alone:
#   docker run --rm -p 8080:8080 \
#     -e CONFIGURATOR_GRPC_SERVERCONFIG_ADDR=backend.example:50051 morvalen-gateway
#
# The gateway reads config.json from its working directory, /etc/morvalen. Without one it falls
# back to the image's config.example.json, which listens on :8080, opens the admin listener on
# :8081 and leaves the backend address to the environment. Environment variables override either file (docs/configuration.md).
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
# tini runs as process 1: it passes `docker stop`'s SIGTERM on to the gateway, which drains (its
# clients get their answers, then a close frame with 1001) and exits, and it reaps what ends.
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
# 8080 serves /rpc; 8081 is the admin listener of config.example.json (health, readiness, metrics).
EXPOSE 8080 8081
# /healthz of the admin listener, asked with bash's own /dev/tcp: no HTTP client in the image. A
# config.json that moves admin.Addr off :8081 needs its own health check (or --no-healthcheck).
HEALTHCHECK --interval=10s --timeout=3s --start-period=5s --retries=3 \
  CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8081 && printf 'GET /healthz HTTP/1.0\\r\\n\\r\\n' >&3 && head -n 1 <&3 | grep -q ' 200 '"]
ENTRYPOINT ["/usr/bin/tini", "--"]
CMD ["morvalen-gateway"]
