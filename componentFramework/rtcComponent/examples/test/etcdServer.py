"""An etcd server for the example tests: free ports, a temporary data folder, killed at the end.

Inside a network namespace (netns) the server and its health checks run there, on the given addresses.
With certificates (a folder made by scripts/protectEtcd.sh) it serves clients over TLS only, to those with
a client certificate of that authority, and etcdctl talks to it as root.
"""
import shutil
import subprocess
import time
from pathlib import Path

from childProcesses import free_port



class EtcdServer:
    def __init__(self, directory, addresses=("127.0.0.1",), netns=None, client_port=None, peer_port=None,
                 certificates=None):
        self.directory = Path(directory)
        self.certificates = certificates
        self.scheme = "https" if certificates else "http"
        self.prefix = ["ip", "netns", "exec", netns] if netns else []
        client_port = client_port or free_port()
        self.clients = [f"{address}:{client_port}" for address in addresses]
        self.client = self.clients[0]
        self.peer = f"{addresses[0]}:{peer_port or free_port()}"
        self.process = None
        self.start()

    def endpoint(self, parameters=""):
        return f"etcd://{self.client}" + (f"?{parameters}" if parameters else "")

    def start(self, fresh_data=False):
        data = self.directory / "etcd-data"
        if fresh_data:
            shutil.rmtree(data, ignore_errors=True)
        log = open(self.directory / "etcd.log", "ab")
        tls = [f"--cert-file={self.certificates}/server.crt", f"--key-file={self.certificates}/server.key",
               f"--trusted-ca-file={self.certificates}/ca.crt", "--client-cert-auth"] if self.certificates else []
        self.process = subprocess.Popen(
            self.prefix + ["etcd", "--name=registry", f"--data-dir={data}", *tls,
                           "--listen-client-urls=" + ",".join(f"{self.scheme}://{client}" for client in self.clients),
                           f"--advertise-client-urls={self.scheme}://{self.client}",
                           f"--listen-peer-urls=http://{self.peer}", f"--initial-advertise-peer-urls=http://{self.peer}",
                           f"--initial-cluster=registry=http://{self.peer}", "--heartbeat-interval=50",
                           "--election-timeout=500"],
            stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            health = subprocess.run(self.prefix + self.etcdctl() + ["endpoint", "health"], capture_output=True, timeout=30)
            if health.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError(f"etcd at {self.client} did not become healthy: {(self.directory / 'etcd.log').read_text()}")

    def etcdctl(self):
        command = ["etcdctl", f"--endpoints={self.scheme}://{self.client}", "--dial-timeout=1s", "--command-timeout=2s"]
        if self.certificates:
            command += [f"--cacert={self.certificates}/ca.crt", f"--cert={self.certificates}/root.crt",
                        f"--key={self.certificates}/root.key"]
        return command

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
        if self.process:
            self.process.wait()
