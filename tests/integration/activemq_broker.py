"""A private ActiveMQ Classic broker for process-level tests, started and
stopped through scripts/activemq/, and a durable subscriber of one of its
topics with python3-stomp (an independent STOMP client).

    cls.broker = ActiveMQ("stomp")             # AssertionError with the reason
    cls.addClassCleanup(cls.broker.stop)
    cls.broker.stomp_port, cls.broker.stomps_port, cls.broker.ca, cls.broker.restart()
    sub = DurableSubscriber(cls.broker, "/topic/x", "name")   # subscribed at once
    sub.drain(); sub.got

ActiveMQ keeps no message of a topic that nobody subscribes to: the
subscription is made before anything is published, and it is durable, so
what arrives while the subscriber is away (a broker restart) waits for it.
"""

import os
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "activemq"))


def parse_env(text):
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key.startswith("AMQ_"):
            values[key] = value
    return values


class ActiveMQ:
    def __init__(self, prefix, start=True):
        self.name = f"{prefix}-{os.getpid()}"
        self._env = dict(os.environ, AMQ_OWNER_PID=str(os.getpid()))
        self.values = {}
        if start:
            self.start()

    stomp_port = property(lambda self: int(self.values["AMQ_STOMP_PORT"]))
    stomps_port = property(lambda self: int(self.values["AMQ_STOMPS_PORT"]))
    user = property(lambda self: self.values["AMQ_USER"])
    password = property(lambda self: self.values["AMQ_PASSWORD"])
    ca = property(lambda self: self.values["AMQ_CA"])
    log_path = property(lambda self: self.values["AMQ_LOG"])
    dir = property(lambda self: self.values["AMQ_DIR"])

    def _script(self, script, *args, timeout=180):
        return subprocess.run(["bash", os.path.join(SCRIPTS, script), *args], env=self._env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def _launch(self, *mode):
        p = self._script("start-activemq.sh", *mode, self.name)
        printed = parse_env(p.stdout)
        if p.returncode != 0 or "AMQ_DIR" not in printed:
            raise AssertionError(f"start-activemq.sh {' '.join(mode + (self.name,))} failed "
                                 f"({p.returncode}):\n{p.stdout}")
        self.values = printed

    def start(self):
        """A fresh broker (its directory wiped)."""
        self._launch()

    def restart(self):
        """Stopped (TERM, by PID) and started again on the same data and ports."""
        self._launch("restart")

    def stop(self, wipe=True):
        p = self._script("stop-activemq.sh", self.name, timeout=60)
        if p.returncode != 0:
            raise AssertionError(f"stop-activemq.sh {self.name} failed:\n{p.stdout}")
        if wipe and self.values.get("AMQ_DIR"):
            subprocess.run(["rm", "-rf", self.values["AMQ_DIR"]], check=False)


class DurableSubscriber:
    """Takes every message of `destination` through a durable subscription
    named `name`, reconnecting (to the same subscription) when the broker
    went away; `got` holds the bodies, as bytes, in arrival order."""

    def __init__(self, broker, destination, name):
        self.broker, self.destination, self.name = broker, destination, name
        self.got = []
        self.lock = threading.Lock()
        self.conn = None
        self._connect(timeout=30)

    def _connect(self, timeout=5):
        import stomp
        deadline = time.time() + timeout
        while True:
            conn = stomp.Connection12([("127.0.0.1", self.broker.stomp_port)], heartbeats=(0, 0),
                                      auto_decode=False)
            subscriber = self
            subscribed = threading.Event()

            class Listener(stomp.ConnectionListener):
                def on_receipt(self, frame):
                    if frame.headers.get("receipt-id") == "subscribed":
                        subscribed.set()

                def on_message(self, frame):
                    with subscriber.lock:
                        subscriber.got.append(frame.body if isinstance(frame.body, bytes) else frame.body.encode())

            conn.set_listener("", Listener())
            try:
                conn.connect(self.broker.user, self.broker.password, wait=True,
                             headers={"client-id": self.name})
                # Subscribed only once the broker says so: a message sent
                # before would be dropped.
                conn.subscribe(self.destination, id="1", ack="auto",
                               headers={"activemq.subscriptionName": self.name, "receipt": "subscribed"})
                if not subscribed.wait(10):
                    raise TimeoutError("no receipt for SUBSCRIBE")
                self.conn = conn
                return True
            except Exception:  # stomp.py raises several kinds while the broker is away
                try:
                    conn.disconnect()
                except Exception:
                    pass
                if time.time() > deadline:
                    return False
                time.sleep(0.5)

    def drain(self):
        """How many have arrived; reconnects first when the connection is gone."""
        if self.conn is None or not self.conn.is_connected():
            self._connect()
        with self.lock:
            return len(self.got)

    def bodies(self):
        with self.lock:
            return list(self.got)

    def close(self):
        if self.conn is not None and self.conn.is_connected():
            try:
                self.conn.disconnect()
            except Exception:
                pass
        self.conn = None
