"""The private test broker of scripts/rabbitmq against independent clients:
pika for AMQP and AMQPS, raw STOMP frames over TCP and TLS (with the client
certificate login), the optional plugins, a start that fails, a stop that
leaves nothing of the broker behind, and the three-node cluster of
start-cluster.sh."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import pika

from rabbitmq_broker import SCRIPTS, RabbitMQ, parse_env


def stomp_frame(command, headers, body=b""):
    head = command + "\n" + "".join(f"{k}:{v}\n" for k, v in headers.items()) + "\n"
    return head.encode() + body + b"\0"


def stomp_read(sock):
    """One frame: the broker ends each with NUL and an EOL, skipped here."""
    buf = b""
    while b"\0" not in buf:
        data = sock.recv(4096)
        if not data:
            return buf
        buf += data
    return buf.lstrip(b"\n")


def tls_context(ca, cert=None, key=None):
    ctx = ssl.create_default_context(cafile=ca)  # verifies the chain and the host name
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(") ")[2][:1] != "Z"
    except FileNotFoundError:
        return False


def leftovers(name, broker_dir):
    """Command lines of live processes that belong to the broker."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if (name in cmd or broker_dir in cmd) and process_alive(int(pid)):
            left.append(cmd)
    return left


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


class Broker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.broker = RabbitMQ("rmqtest")
        cls.addClassCleanup(cls.broker.stop)
        print(f"broker booted in {time.monotonic() - started:.1f} s", file=sys.stderr)

    def test_amqp_and_amqps_publish_with_confirm(self):
        b = self.broker
        cases = [
            ("amqp", pika.ConnectionParameters("127.0.0.1", b.amqp_port)),
            ("amqps", pika.ConnectionParameters(
                "localhost", b.amqps_port,
                ssl_options=pika.SSLOptions(tls_context(b.ca), server_hostname="localhost"))),
        ]
        for name, params in cases:
            with self.subTest(name):
                conn = pika.BlockingConnection(params)
                try:
                    ch = conn.channel()
                    ch.confirm_delivery()
                    q = "confirmed." + name
                    ch.queue_declare(q, durable=True)
                    # mandatory: a confirm alone would also come for an unroutable message
                    ch.basic_publish("", q, b"body " + name.encode(), mandatory=True)
                    _, _, body = ch.basic_get(q, auto_ack=True)
                    self.assertEqual(body, b"body " + name.encode())
                finally:
                    conn.close()

    def test_amqps_refuses_a_ca_that_did_not_sign_the_broker(self):
        b = self.broker
        params = pika.ConnectionParameters(
            "localhost", b.amqps_port, connection_attempts=1,
            ssl_options=pika.SSLOptions(tls_context(b.untrusted_ca), server_hostname="localhost"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            pika.BlockingConnection(params).close()

    def test_stomp_over_tcp_and_tls(self):
        b = self.broker
        plain = lambda: socket.create_connection(("127.0.0.1", b.stomp_port), timeout=10)
        tls = lambda ctx: ctx.wrap_socket(socket.create_connection(("localhost", b.stomps_port), timeout=10),
                                          server_hostname="localhost")
        guest = {"login": "guest", "passcode": "guest"}
        cases = [
            # name, socket, CONNECT headers, the user the broker saw
            ("tcp", plain, guest, "guest"),
            ("tls", lambda: tls(tls_context(b.ca)), guest, "guest"),
            ("tls with the client certificate and no login",
             lambda: tls(tls_context(b.ca, b.client_cert, b.client_key)), {}, b.client_user),
        ]
        socks = []
        try:
            for name, connect, login, _ in cases:
                with self.subTest(name):
                    s = connect()
                    socks.append(s)
                    s.sendall(stomp_frame("CONNECT", {"accept-version": "1.2", "host": "/", **login}))
                    self.assertTrue(stomp_read(s).startswith(b"CONNECTED\n"))
                    s.sendall(stomp_frame("SEND", {"destination": "/topic/rmqtest", "receipt": "r-1"}, b"{}"))
                    self.assertTrue(stomp_read(s).startswith(b"RECEIPT\nreceipt-id:r-1\n"))
            logins = self.broker.ctl("list_stomp_connections", "-s", "auth_login").split()
            self.assertEqual(sorted(logins), sorted(user for *_, user in cases))
        finally:
            for s in socks:
                s.close()

    def test_the_certificate_user_cannot_log_in_with_a_password(self):
        b = self.broker
        s = socket.create_connection(("127.0.0.1", b.stomp_port), timeout=10)
        try:
            s.sendall(stomp_frame("CONNECT", {"accept-version": "1.2", "host": "/",
                                              "login": b.client_user, "passcode": ""}))
            self.assertTrue(stomp_read(s).startswith(b"ERROR\n"))
        finally:
            s.close()


class Lifecycle(unittest.TestCase):
    def test_optional_plugins_boot_survive_a_restart_by_hand_and_stop_leaves_nothing(self):
        work = tempfile.mkdtemp(prefix="rmqtest-")
        self.addCleanup(shutil.rmtree, work)
        key = os.path.join(work, "issuer.pem")
        # Any RSA public key will do: no token is checked here, only that the
        # token backend boots next to the internal one.
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-out", key + ".key"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key + ".key", "-pubout", "-out", key],
                       check=True, capture_output=True)
        broker = RabbitMQ("rmqplugins",
                          plugins="rabbitmq_stomp,rabbitmq_auth_backend_oauth2,rabbitmq_consistent_hash_exchange",
                          extra_conf="\n".join([
                              "auth_backends.1 = rabbit_auth_backend_oauth2",
                              "auth_backends.2 = internal",
                              "auth_oauth2.resource_server_id = rabbitmq",
                              "auth_oauth2.default_key = id1",
                              f"auth_oauth2.signing_keys.id1 = {key}"]))
        self.addCleanup(broker.stop)
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", broker.amqp_port))
        try:
            conn.channel().exchange_declare("hashed", exchange_type="x-consistent-hash", durable=True)
        finally:
            conn.close()
        broker.ctl("eval", "mnesia:sync_log().")  # the exchange is on disk before the kill
        broker.kill()
        # A restart by hand, without the settings the broker was started with:
        # it keeps its plugins, its configuration and its data.
        env = {k: v for k, v in os.environ.items() if not k.startswith("RMQ_")}
        env["RMQ_BASE_DIR"] = os.path.dirname(broker.dir)
        p = subprocess.run(["bash", os.path.join(SCRIPTS, "start-rabbitmq.sh"), "restart", broker.name],
                           env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        running = broker.ctl("eval", "[A || {A, _, _} <- application:which_applications()].")
        for app in ("rabbitmq_auth_backend_oauth2", "jose", "rabbitmq_consistent_hash_exchange",
                    "rabbitmq_stomp"):
            self.assertIn(app, running)
        self.assertIn("rabbit_auth_backend_oauth2", broker.ctl("environment"))
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", broker.amqp_port))
        try:
            conn.channel().exchange_declare("hashed", exchange_type="x-consistent-hash", passive=True)
        finally:
            conn.close()
        with open(os.path.join(broker.dir, "ports.env")) as f:
            broker.values = parse_env(f.read())

        ports = [broker.amqp_port, broker.amqps_port, broker.stomp_port, broker.stomps_port,
                 int(broker.values["RMQ_DIST_PORT"]), int(broker.values["RMQ_EPMD_PORT"])]
        pids = [broker.pid, broker.epmd_pid]
        broker_dir = broker.dir
        broker.stop()
        self.assertEqual([p for p in pids if process_alive(p)], [])
        self.assertEqual([p for p in ports if accepts(p)], [])
        # Nor a wrapper, a watchdog or a ctl of this broker.
        self.assertEqual(leftovers(broker.name, broker_dir), [])
        self.assertFalse(os.path.exists(broker_dir))

    def test_a_bad_configuration_fails_with_its_reason(self):
        broker = RabbitMQ("rmqbad", extra_conf="no.such.setting = 1", start=False)
        self.addCleanup(broker.stop)
        started = time.monotonic()
        with self.assertRaises(AssertionError) as failed:
            broker.start()
        message = str(failed.exception)
        self.assertIn("did not start", message)
        self.assertIn("no.such.setting", message)  # the broker's own complaint
        # Found dead long before the readiness wait's own time-out.
        self.assertLess(time.monotonic() - started, 60)
        broker_dir = os.path.join(os.environ.get("RMQ_BASE_DIR") or
                                  os.path.join(os.environ.get("TMPDIR", "/tmp"), "rmq-local"), broker.name)
        with open(os.path.join(broker_dir, "env.sh")) as f:
            epmd_port = int(re.search(r"ERL_EPMD_PORT='(\d+)'", f.read()).group(1))
        self.assertFalse(accepts(epmd_port))
        self.assertEqual(leftovers(broker.name, broker_dir), [])


class Cluster(unittest.TestCase):
    def test_three_nodes_joined_a_node_killed_and_back_and_stop_leaves_nothing(self):
        from rabbitmq_cluster import RabbitMQCluster
        cluster = RabbitMQCluster("rmqcluster")
        self.addCleanup(cluster.stop)
        nodes = cluster.nodes
        self.assertEqual(len(set(nodes)), 3)
        self.assertEqual(len(set(cluster.amqp_ports)), 3)
        running = lambda i: cluster.ctl(i, "eval", "lists:sort(rabbit_nodes:all_running()).")
        for i in range(3):
            for n in nodes:
                self.assertIn(n, running(i))
        # The definitions: every exchange's queue a quorum queue on all three.
        queues = cluster.ctl(0, "list_queues", "-q", "--no-table-headers", "name", "type", "members")
        self.assertIn("corvaned-xrd.q\tquorum", queues)
        self.assertEqual(queues.count("quorum"), 7, queues)
        for line in queues.splitlines():
            for n in nodes:
                self.assertIn(n, line)
        # A message in through one node, out through another.
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", cluster.amqp_ports[0]))
        ch = conn.channel()
        ch.confirm_delivery()
        ch.basic_publish("corvaned-xrd", "", b"across", pika.BasicProperties(delivery_mode=2))
        conn.close()

        killed = cluster.pids[0]
        cluster.kill(0)
        self.assertTrue(wait_gone(killed))
        got = []

        def get():
            # The queue's leader may have been on the dead node: until the
            # others have chosen a new one, nothing comes.
            conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", cluster.amqp_ports[2]))
            try:
                method, _, body = conn.channel().basic_get("corvaned-xrd.q", auto_ack=True)
            except pika.exceptions.AMQPError:
                return False
            finally:
                if conn.is_open:
                    conn.close()
            if method:
                got.append(body)
            return bool(got)

        self.assertTrue(wait_until(get, timeout=60))
        self.assertEqual(got, [b"across"])
        cluster.restart(0)
        self.assertNotEqual(cluster.pids[0], killed)
        self.assertTrue(wait_until(lambda: all(n in running(0) for n in nodes)))

        pids = cluster.pids + [int(cluster.values["RMQ_EPMD_PID"])]
        ports = cluster.amqp_ports + [int(p) for p in cluster.values["RMQ_DIST_PORTS"].split()] + \
            [int(cluster.values["RMQ_EPMD_PORT"])]
        cluster_dir = cluster.values["RMQ_DIR"]
        cluster.stop()
        self.assertEqual([p for p in pids if process_alive(p)], [])
        self.assertEqual([p for p in ports if accepts(p)], [])
        self.assertEqual(leftovers(cluster.name, cluster_dir), [])
        self.assertFalse(os.path.exists(cluster_dir))


def wait_until(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def wait_gone(pid):
    return wait_until(lambda: not process_alive(pid), timeout=10)


if __name__ == "__main__":
    unittest.main()
