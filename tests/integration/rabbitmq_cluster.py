"""A private three-node RabbitMQ cluster for process-level tests, started and
stopped through scripts/rabbitmq/start-cluster.sh and stop-cluster.sh. Start
one per test module: each boot costs about ten seconds.

    cls.cluster = RabbitMQCluster("cluster")       # raises AssertionError with the reason
    cls.addClassCleanup(cls.cluster.stop)
    cls.cluster.amqp_ports[i], cls.cluster.kill(i), cls.cluster.restart(i)
    cls.cluster.ctl(i, "list_queues", "name", "leader")

Nodes are numbered 0, 1, 2 here (the scripts count from 1). The cluster is
named PREFIX-PID, and its watchdog stops it should this process die.
"""

import os
import signal
import subprocess

from rabbitmq_broker import SCRIPTS, parse_env


class RabbitMQCluster:
    def __init__(self, prefix, plugins="none", definitions=None):
        self.name = f"{prefix}-{os.getpid()}"
        self._env = dict(os.environ)
        self._env.update({"RMQ_PLUGINS": plugins or "none", "RMQ_OWNER_PID": str(os.getpid())})
        if definitions:
            self._env["RMQ_DEFINITIONS"] = definitions
        self.values = {}
        self.down = set()  # nodes killed and not started again
        self.frozen = set()
        self._launch(self.name)

    def _script(self, script, *args, timeout=240):
        return subprocess.run(["bash", os.path.join(SCRIPTS, script), *args], env=self._env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def _launch(self, *mode):
        p = self._script("start-cluster.sh", *mode)
        printed = parse_env(p.stdout.replace('"', ""))
        if p.returncode != 0 or "RMQ_DIR" not in printed:
            raise AssertionError(f"start-cluster.sh {' '.join(mode)} failed ({p.returncode}):\n{p.stdout}")
        self.values = printed

    def _list(self, key):
        return self.values[key].split()

    @property
    def amqp_ports(self):
        return [int(p) for p in self._list("RMQ_AMQP_PORTS")]

    @property
    def pids(self):
        return [int(p) for p in self._list("RMQ_PIDS")]

    @property
    def nodes(self):
        """The Erlang node names, e.g. cluster-123-1@localhost."""
        return self._list("RMQ_NODES")

    def url(self, i, auth="guest:guest@"):
        return f"amqp://{auth}127.0.0.1:{self.amqp_ports[i]}/"

    def live(self):
        """The nodes neither killed nor frozen."""
        return [i for i in range(3) if i not in self.down and i not in self.frozen]

    # --- faults -------------------------------------------------------------
    def kill(self, i):
        """SIGKILL of node i's beam.smp: a crash."""
        os.kill(self.pids[i], signal.SIGKILL)
        self.down.add(i)
        self.frozen.discard(i)

    def freeze(self, i):
        os.kill(self.pids[i], signal.SIGSTOP)
        self.frozen.add(i)

    def thaw(self, i):
        os.kill(self.pids[i], signal.SIGCONT)
        self.frozen.discard(i)

    def restart(self, i):
        """Node i again on its data and ports; it rejoins the cluster."""
        self._launch("restart", self.name, str(i + 1))
        self.down.discard(i)

    def stop(self):
        for i in list(self.frozen):
            self.thaw(i)
        p = self._script("stop-cluster.sh", "--wipe", self.name, timeout=180)
        if p.returncode != 0:
            raise AssertionError(f"stop-cluster.sh {self.name} failed:\n{p.stdout}")

    def ctl(self, i, *args, check=True, timeout=180):
        """rabbitmqctl against node i; returns its output."""
        env = dict(self._env, RMQ_BASE_DIR=self.values["RMQ_DIR"])
        p = subprocess.run(["bash", os.path.join(SCRIPTS, "rabbitmqctl.sh"), f"{self.name}-{i + 1}", *args],
                           capture_output=True, text=True, timeout=timeout, env=env)
        if check and p.returncode != 0:
            raise AssertionError(f"rabbitmqctl {' '.join(args)} on node {i} failed ({p.returncode}):\n"
                                 f"{p.stdout}{p.stderr}")
        return p.stdout

    def connections(self, i):
        """{connection_name: Erlang pid} of the connections node i itself
        holds; asks that node alone, so a dead or frozen node elsewhere does
        not hold the answer up."""
        out = self.ctl(i, "eval", '''
            [io:format("~s\\t~s~n", [N, pid_to_list(P)])
             || P <- rabbit_networking:local_connections(),
                {<<"connection_name">>, longstr, N} <- proplists:get_value(client_properties,
                    rabbit_networking:connection_info(P, [client_properties]), [])],
            ok.''')
        conns = {}
        for line in out.splitlines():
            name, sep, pid = line.partition("\t")
            if sep:
                conns[name] = pid
        return conns

    def where(self, prefix="corvane worker "):
        """{worker id: node} over the live nodes, for connections whose name
        begins with `prefix`."""
        found = {}
        for i in self.live():
            for name in self.connections(i):
                if name.startswith(prefix):
                    found[int(name[len(prefix):])] = i
        return found

    def close_connection(self, i, name, why="test"):
        """Closes the connection called `name` that node i holds."""
        self.ctl(i, "eval", f'''
            [rabbit_networking:close_connection(P, "{why}")
             || P <- rabbit_networking:local_connections(),
                {{<<"connection_name">>, longstr, <<"{name}">>}} <- proplists:get_value(client_properties,
                    rabbit_networking:connection_info(P, [client_properties]), [])],
            ok.''')
