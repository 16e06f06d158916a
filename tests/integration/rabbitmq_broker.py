"""A private RabbitMQ broker for process-level tests, started and stopped
through scripts/rabbitmq/ as the C++ tests do (tests/testing/rabbitmq_broker.h).
Start one per test module or class, not per test: each boot costs seconds.

    cls.broker = RabbitMQ("pipeline")          # raises AssertionError with the reason
    cls.addClassCleanup(cls.broker.stop)
    cls.broker.amqp_port, cls.broker.ca, cls.broker.ctl("close_all_connections", "test")
    ch = self.broker.channel(self)             # a pika channel, closed at the test's end

The broker is named PREFIX-PID, so runs side by side never share one, and
the script's watchdog stops it should this process die without cleaning up.
"""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("CORVANE_RMQ_SCRIPTS",
                         os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "rabbitmq")))


def parse_env(text):
    """The KEY=VALUE lines the scripts print and write to ports.env."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key.startswith("RMQ_"):
            values[key] = value
    return values


class RabbitMQ:
    def __init__(self, prefix, plugins="rabbitmq_stomp", extra_conf="", env=None, start=True):
        self.name = f"{prefix}-{os.getpid()}"
        self._env = dict(os.environ)
        self._env.update(env or {})
        self._env.update({"RMQ_PLUGINS": plugins or "none", "RMQ_EXTRA_CONF": extra_conf,
                          "RMQ_OWNER_PID": str(os.getpid())})
        self.values = {}
        self._running = False
        if start:
            self.start()

    # --- what it started ---------------------------------------------------
    def _port(self, key):
        return int(self.values[key]) if self.values.get(key) else 0

    @property
    def dir(self):
        return self.values["RMQ_DIR"]

    @property
    def amqp_port(self):
        return self._port("RMQ_AMQP_PORT")

    @property
    def amqps_port(self):
        return self._port("RMQ_AMQPS_PORT")

    @property
    def stomp_port(self):
        return self._port("RMQ_STOMP_PORT")

    @property
    def stomps_port(self):
        return self._port("RMQ_STOMPS_PORT")

    @property
    def pid(self):
        """The broker's beam.smp; it changes with restart()."""
        return self._port("RMQ_PID")

    @property
    def epmd_pid(self):
        return self._port("RMQ_EPMD_PID")

    ca = property(lambda self: self.values["RMQ_CA"])
    client_cert = property(lambda self: self.values["RMQ_CLIENT_CERT"])
    client_key = property(lambda self: self.values["RMQ_CLIENT_KEY"])
    client_user = property(lambda self: self.values["RMQ_CLIENT_USER"])
    untrusted_ca = property(lambda self: self.values["RMQ_UNTRUSTED_CA"])
    log_path = property(lambda self: self.values["RMQ_LOG"])

    def amqp_url(self):
        return f"amqp://guest:guest@127.0.0.1:{self.amqp_port}/"

    def amqps_url(self):
        return f"amqps://guest:guest@localhost:{self.amqps_port}/"

    # --- life cycle ---------------------------------------------------------
    def _script(self, script, *args, timeout=180):
        return subprocess.run(["bash", os.path.join(SCRIPTS, script), *args], env=self._env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)

    def _launch(self, *mode):
        p = self._script("start-rabbitmq.sh", *mode, self.name)
        printed = parse_env(p.stdout)
        if p.returncode != 0 or "RMQ_DIR" not in printed:
            self._running = False
            raise AssertionError(f"start-rabbitmq.sh {' '.join(mode + (self.name,))} failed "
                                 f"({p.returncode}):\n{p.stdout}")
        with open(os.path.join(printed["RMQ_DIR"], "ports.env")) as f:
            self.values = parse_env(f.read())
        self._running = True

    def start(self):
        """A fresh broker (its directory wiped)."""
        self._launch()

    def restart(self):
        """The same data and ports, also after kill()."""
        self._launch("restart")

    def kill(self):
        """SIGKILL of the broker: a crash."""
        if self.pid:
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass

    def stop(self, wipe=True):
        """Stops the broker, its epmd and its watchdog, by PID; `wipe` also
        removes its directory. Safe to call twice."""
        args = ["--wipe", self.name] if wipe else [self.name]
        p = self._script("stop-rabbitmq.sh", *args, timeout=60)
        if p.returncode != 0:
            raise AssertionError(f"stop-rabbitmq.sh {self.name} failed:\n{p.stdout}")
        self._running = False

    def channel(self, testcase):
        """A pika channel on a connection of its own, closed when `testcase`
        ends (quietly, should the broker have dropped it)."""
        import pika
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", self.amqp_port))
        testcase.addCleanup(close_quietly, conn)
        return conn.channel()

    def ctl(self, *args, check=True, timeout=180):
        """rabbitmqctl with this broker's environment; returns its output.
        About 0.75 s a call: batch work with ctl("eval", "..."). Each call
        starts an Erlang VM, which on a heavily loaded machine has taken over
        a minute, hence the generous limit."""
        p = subprocess.run(["bash", os.path.join(SCRIPTS, "rabbitmqctl.sh"), self.name, *args],
                           capture_output=True, text=True, timeout=timeout, env=self._env)
        if check and p.returncode != 0:
            raise AssertionError(f"rabbitmqctl {' '.join(args)} failed ({p.returncode}):\n"
                                 f"{p.stdout}{p.stderr}")
        return p.stdout


def close_quietly(conn):
    import pika
    try:
        if conn.is_open:
            conn.close()
    except pika.exceptions.AMQPError:
        pass  # the broker dropped it already
