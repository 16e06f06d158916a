#!/usr/bin/env bash
# Starts one private ActiveMQ Classic broker (Debian's activemq package) for
# tests and benchmarks.
#
# Usage: start-activemq.sh NAME            a fresh broker (its directory is wiped)
#        start-activemq.sh restart NAME    the same broker again: same data, ports and
#                                          configuration (stopped first if it runs)
#
# Everything of the broker lives in DIR=${AMQ_BASE_DIR:-${TMPDIR:-/tmp}/amq-local}/NAME:
# conf/activemq.xml, the TLS material under tls/, data/ (the KahaDB store and
# activemq.log) and the PID file. The broker has only two transport
# connectors, both on 127.0.0.1: STOMP and STOMP over TLS (stomp+ssl, with a
# keystore holding a server certificate for "localhost" signed by the test CA
# AMQ_CA). Ports not given in the environment are chosen free at run time.
# The package's own service and instance directories are not used.
#
# Logins: ActiveMQ's simple authentication plugin with one user,
# AMQ_USER/AMQ_PASSWORD (corvane/corvane-test unless given), who may do
# everything; anonymous access is refused.
#
# On success the script prints shell-sourceable KEY=VALUE lines and writes the
# same into DIR/ports.env:
#   AMQ_NAME AMQ_DIR AMQ_STOMP_PORT AMQ_STOMPS_PORT AMQ_USER AMQ_PASSWORD
#   AMQ_CA AMQ_PID AMQ_LOG
# On failure it exits non-zero with the reason and the broker log's tail on
# stderr, within AMQ_TIMEOUT seconds (default 90), and leaves nothing running.
# scripts/activemq/stop-activemq.sh NAME stops it by its PID.
#
# Environment:
#   AMQ_BASE_DIR      parent of the broker directories
#   AMQ_STOMP_PORT AMQ_STOMPS_PORT   fixed ports instead of free ones
#   AMQ_USER AMQ_PASSWORD            the one login
#   AMQ_HEAP          Java heap, e.g. 256M (default 256M)
#   AMQ_TIMEOUT       seconds the start may take
#   AMQ_OWNER_PID     stop the broker once this process is gone
set -euo pipefail

# Descriptors the caller left open must not live on in the broker.
for fd in /proc/$$/fd/*; do
  fd="${fd##*/}"
  case "$fd" in 0|1|2|255) ;; *) eval "exec $fd>&-" 2>/dev/null || true ;; esac
done

here="$(cd "$(dirname "$0")" && pwd)"
die() { echo "start-activemq.sh: $*" >&2; exit 1; }

mode=start
if [ "${1:-}" = restart ]; then mode=restart; shift; fi
case "${1:-}" in
  -h|--help|"") awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; [ -n "${1:-}" ]; exit $? ;;
esac
[ $# -eq 1 ] || die "usage: start-activemq.sh [restart] NAME"
[[ "$1" =~ ^[A-Za-z0-9_.-]+$ ]] || die "name '$1' has characters other than A-Z, a-z, 0-9, '_', '.', '-'"
AMQ_NAME="$1"
AMQ_DIR="${AMQ_BASE_DIR:-${TMPDIR:-/tmp}/amq-local}/$AMQ_NAME"

timeout="${AMQ_TIMEOUT:-90}"
[[ "$timeout" =~ ^[0-9]+$ ]] || die "AMQ_TIMEOUT '$timeout' is not a whole number of seconds"
deadline=$(( $(date +%s) + timeout ))

home=/usr/share/activemq
[ -f "$home/bin/activemq.jar" ] || die "ActiveMQ not found under $home (scripts/install-deps.sh installs activemq)"
java="$(command -v java || true)"
[ -n "$java" ] || die "java not found (it comes with the activemq package)"
command -v openssl >/dev/null || die "openssl not found (scripts/install-deps.sh installs it)"
command -v keytool >/dev/null || die "keytool not found (it comes with the activemq package's Java runtime)"

if [ "$mode" = restart ]; then
  [ -s "$AMQ_DIR/ports.env" ] || die "no broker '$AMQ_NAME' to restart ($AMQ_DIR/ports.env is missing)"
  # shellcheck source=/dev/null
  . "$AMQ_DIR/ports.env"
  "$here/stop-activemq.sh" "$AMQ_NAME" >/dev/null
else
  if [ -d "$AMQ_DIR" ]; then
    "$here/stop-activemq.sh" "$AMQ_NAME" >/dev/null 2>&1 || true
    rm -rf "$AMQ_DIR"
  fi
  mkdir -p "$AMQ_DIR/conf" "$AMQ_DIR/data" "$AMQ_DIR/tls"
  AMQ_USER="${AMQ_USER:-corvane}"
  AMQ_PASSWORD="${AMQ_PASSWORD:-corvane-test}"
  for v in AMQ_USER AMQ_PASSWORD; do
    [[ "${!v}" =~ ^[A-Za-z0-9_.-]+$ ]] || die "$v has characters other than A-Z, a-z, 0-9, '_', '.', '-'"
  done
  # Below the kernel's ephemeral range, checked free by binding them.
  read -r AMQ_STOMP_PORT_FREE AMQ_STOMPS_PORT_FREE <<< "$(python3 -c '
import random, socket
try:
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
except OSError:
    low, high = 32768, 60999
span = range(10000, low) if low > 12000 else range(high + 1, 65536)
socks = []
while len(socks) < 2:
    port = random.choice(span)
    if port in (61613, 61614, 61616, 8161):
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))')"
  AMQ_STOMP_PORT="${AMQ_STOMP_PORT:-$AMQ_STOMP_PORT_FREE}"
  AMQ_STOMPS_PORT="${AMQ_STOMPS_PORT:-$AMQ_STOMPS_PORT_FREE}"

  # The test CA and the broker's certificate, as a PKCS#12 keystore.
  tls="$AMQ_DIR/tls"
  openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -days 30 -subj "/CN=corvane test CA $AMQ_NAME" >/dev/null 2>&1 || die "openssl could not make the test CA"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj "/CN=localhost" >/dev/null 2>&1 || die "openssl could not make the server key"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -out "$tls/server.pem" -days 30 -extfile "$tls/server.ext" >/dev/null 2>&1 ||
    die "openssl could not sign the server certificate"
  openssl pkcs12 -export -in "$tls/server.pem" -inkey "$tls/server.key" -certfile "$tls/ca.pem" \
    -name broker -out "$tls/broker.p12" -passout pass:corvane-keystore >/dev/null 2>&1 ||
    die "openssl could not make the keystore"
  keytool -list -keystore "$tls/broker.p12" -storetype PKCS12 -storepass corvane-keystore >/dev/null 2>&1 ||
    die "keytool cannot read the keystore $tls/broker.p12"

  # The Debian build logs through log4j 1.2, found on the class path.
  cat > "$AMQ_DIR/conf/log4j.properties" <<PROPS
log4j.rootLogger=INFO, logfile
log4j.logger.org.apache.activemq.spring=WARN
log4j.logger.org.springframework=WARN
log4j.logger.org.apache.xbean=WARN
log4j.appender.logfile=org.apache.log4j.FileAppender
log4j.appender.logfile.file=$AMQ_DIR/data/activemq.log
log4j.appender.logfile.append=true
log4j.appender.logfile.layout=org.apache.log4j.PatternLayout
log4j.appender.logfile.layout.ConversionPattern=%d | %-5p | %m | %c | %t%n
PROPS
  cat > "$AMQ_DIR/conf/activemq.xml" <<XML
<beans xmlns="http://www.springframework.org/schema/beans"
       xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
       xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans-2.0.xsd
       http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <broker xmlns="http://activemq.apache.org/schema/core" useJmx="false" brokerName="corvane-test"
          dataDirectory="$AMQ_DIR/data" schedulerSupport="false" advisorySupport="false">
    <plugins>
      <simpleAuthenticationPlugin anonymousAccessAllowed="false">
        <users>
          <authenticationUser username="$AMQ_USER" password="$AMQ_PASSWORD" groups="users,admins"/>
        </users>
      </simpleAuthenticationPlugin>
    </plugins>
    <persistenceAdapter>
      <kahaDB directory="$AMQ_DIR/data/kahadb"/>
    </persistenceAdapter>
    <systemUsage>
      <systemUsage>
        <memoryUsage><memoryUsage limit="64 mb"/></memoryUsage>
        <storeUsage><storeUsage limit="2 gb"/></storeUsage>
        <tempUsage><tempUsage limit="1 gb"/></tempUsage>
      </systemUsage>
    </systemUsage>
    <sslContext>
      <sslContext keyStore="file:$tls/broker.p12" keyStorePassword="corvane-keystore" keyStoreType="PKCS12"/>
    </sslContext>
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:$AMQ_STOMP_PORT"/>
      <transportConnector name="stomp+ssl" uri="stomp+ssl://127.0.0.1:$AMQ_STOMPS_PORT"/>
    </transportConnectors>
  </broker>
</beans>
XML
fi

AMQ_CA="$AMQ_DIR/tls/ca.pem"
AMQ_LOG="$AMQ_DIR/data/activemq.log"
heap="${AMQ_HEAP:-256M}"
[[ "$heap" =~ ^[0-9]+[MmGg]$ ]] || die "AMQ_HEAP '$heap' is not a size such as 256M"

# The broker in the foreground of its own process group, as the package's
# init script starts it but with this directory's configuration.
(
  cd "$AMQ_DIR"
  exec setsid "$java" -Xms64M -Xmx"$heap" -Djava.awt.headless=true \
    --add-reads=java.xml=java.logging \
    --add-opens java.base/java.security=ALL-UNNAMED \
    --add-opens java.base/java.net=ALL-UNNAMED \
    --add-opens java.base/java.lang=ALL-UNNAMED \
    --add-opens java.base/java.util=ALL-UNNAMED \
    --add-opens java.naming/javax.naming.spi=ALL-UNNAMED \
    --add-opens java.rmi/sun.rmi.transport.tcp=ALL-UNNAMED \
    --add-opens java.base/java.util.concurrent=ALL-UNNAMED \
    --add-opens java.base/java.util.concurrent.atomic=ALL-UNNAMED \
    -Dactivemq.classpath="$AMQ_DIR/conf:$home/lib/" \
    -Dactivemq.home="$home" -Dactivemq.base="$AMQ_DIR" \
    -Dactivemq.conf="$AMQ_DIR/conf" -Dactivemq.data="$AMQ_DIR/data" \
    -Dlog4j.configuration="file:$AMQ_DIR/conf/log4j.properties" \
    -jar "$home/bin/activemq.jar" start "xbean:file:$AMQ_DIR/conf/activemq.xml" \
    </dev/null >>"$AMQ_DIR/data/console.log" 2>&1
) &
AMQ_PID=$!
echo "$AMQ_PID" > "$AMQ_DIR/activemq.pid"

fail() {
  echo "start-activemq.sh: $*" >&2
  tail -n 30 "$AMQ_DIR/data/console.log" >&2 2>/dev/null || true
  tail -n 30 "$AMQ_LOG" >&2 2>/dev/null || true
  "$here/stop-activemq.sh" "$AMQ_NAME" >/dev/null 2>&1 || true
  exit 1
}

# Ready once both connectors take connections.
up() { python3 -c '
import socket, sys
for p in sys.argv[1:]:
    socket.create_connection(("127.0.0.1", int(p)), timeout=1).close()' "$AMQ_STOMP_PORT" "$AMQ_STOMPS_PORT" 2>/dev/null; }
until up; do
  kill -0 "$AMQ_PID" 2>/dev/null || fail "the broker exited during start-up"
  [ "$(date +%s)" -lt "$deadline" ] || fail "the broker did not listen on $AMQ_STOMP_PORT and $AMQ_STOMPS_PORT within ${timeout}s"
  sleep 0.3
done

if [ -n "${AMQ_OWNER_PID:-}" ]; then
  [[ "$AMQ_OWNER_PID" =~ ^[0-9]+$ ]] || fail "AMQ_OWNER_PID '$AMQ_OWNER_PID' is not a process id"
  ( exec </dev/null >/dev/null 2>&1
    while kill -0 "$AMQ_OWNER_PID" 2>/dev/null && kill -0 "$AMQ_PID" 2>/dev/null; do sleep 2; done
    kill "$AMQ_PID" 2>/dev/null || true ) &
fi

{
  for v in AMQ_NAME AMQ_DIR AMQ_STOMP_PORT AMQ_STOMPS_PORT AMQ_USER AMQ_PASSWORD AMQ_CA AMQ_PID AMQ_LOG; do
    printf '%s=%q\n' "$v" "${!v}"
  done
} > "$AMQ_DIR/ports.env"
cat "$AMQ_DIR/ports.env"
