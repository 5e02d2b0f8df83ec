"""zorixConsole: a web console for a fleet of components. It follows every component of a service
registry by one watch, shows their states and state charts live in the browser, and sends the commands
its users choose, under the console's own key pair, each recorded in the audit log.

    zorixConsole -s etcd://registry:2379 [--listen 127.0.0.1:8080]
    zorixConsole -s etcd://registry:2379 --listen 0.0.0.0:8443 --tls-cert console.crt --tls-key console.key \\
        --users console.users --key operator.key --known-keys fleet.keys
    zorixConsole --users console.users --add-user alice
"""
import argparse
import asyncio
import getpass
import ipaddress
import logging
import signal
import ssl
import sys

from aiohttp import web

import zorix

from .access import AccessError, Users, check_private
from .fleet import Fleet
from .server import Console, make_application
from .timeline import Timeline

DEFAULT_LISTEN = "127.0.0.1:8080"


class UsageError(Exception):
    """The command line cannot be served as given; the message says what to change."""


def arguments():
    parser = argparse.ArgumentParser(
        prog="zorixConsole", description="Serves a web console of the components of a service registry: their "
        "states live, their state charts, and their commands.")
    parser.add_argument("-s", "--registry", help="the service registry (etcd://HOST:PORT or file:/<path>.yaml)")
    parser.add_argument("--store", help="the history store zorixArchiver writes (sqlite:PATH or postgresql://...), "
                        "for the history view")
    parser.add_argument("--key", help="the console's CURVE key pair (a NAME.key file of zorixKeys) for the "
                        "components that demand one")
    parser.add_argument("--known-keys", help="the file of pinned public keys of the components")
    parser.add_argument("--listen", default=DEFAULT_LISTEN, help=f"HOST:PORT to serve at (default {DEFAULT_LISTEN}); "
                        "an address other than loopback needs --tls-cert, --tls-key and --users. Port 0 takes a free one")
    parser.add_argument("--tls-cert", help="the certificate (PEM) to serve HTTPS with")
    parser.add_argument("--tls-key", help="its private key (PEM), readable by its owner only")
    parser.add_argument("--users", help="the users file: who may log in (see --add-user)")
    parser.add_argument("--audit-log", help="a file to append the audit lines to (default: standard error)")
    parser.add_argument("--add-user", metavar="NAME", help="adds NAME to the --users file, or changes their "
                        "password, read from the terminal (or standard input), and exits")
    return parser


def split_listen(text):
    host, separator, port = text.rpartition(":")
    if not separator or not port.isdigit() or not host:
        raise UsageError(f"--listen {text} is not HOST:PORT, such as 127.0.0.1:8080 or [::1]:8080")
    return host.strip("[]"), int(port)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_exposure(options, host):
    """Beyond this host, the console serves HTTPS to logged-in users only."""
    if is_loopback(host):
        if bool(options.tls_cert) != bool(options.tls_key):
            raise UsageError("HTTPS needs both --tls-cert and --tls-key")
        return
    missing = [name for name, value in (("--tls-cert", options.tls_cert), ("--tls-key", options.tls_key),
                                        ("--users", options.users)) if not value]
    if missing:
        raise UsageError(f"zorixConsole serves {host}, beyond this host, only over HTTPS to logged-in users: give "
                         f"{', '.join(missing)} (zorixConsole --users FILE --add-user NAME writes the users file), "
                         f"or listen on 127.0.0.1")


def tls_context(options):
    if not options.tls_cert:
        return None
    check_private(options.tls_key)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(options.tls_cert, options.tls_key)
    except (OSError, ssl.SSLError) as error:
        raise UsageError(f"the certificate {options.tls_cert} and key {options.tls_key} cannot be used: {error}")
    return context


def read_new_password(name):
    if not sys.stdin.isatty():
        return sys.stdin.readline().rstrip("\n")
    password = getpass.getpass(f"Password for {name}: ")
    if getpass.getpass("Again: ") != password:
        raise AccessError("the two passwords differ: nothing was changed")
    return password


def add_user(options):
    if not options.users:
        raise UsageError("--add-user writes the --users file: give it")
    users = Users(options.users)
    users.set_password(options.add_user, read_new_password(options.add_user))
    print(f"{options.add_user} may log in to the consoles that read {options.users}")


def configure_logging(options):
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    audit = logging.getLogger("zorix.console.audit")
    if options.audit_log:
        handler = logging.FileHandler(options.audit_log)
        handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
        audit.addHandler(handler)
        audit.propagate = False
    # aiohttp's line per request would bury the audit lines.
    logging.getLogger("aiohttp.access").setLevel(logging.WARNING)


def open_history(store, offset_ns):
    if store is None:
        return None
    if not hasattr(zorix, "History"):
        raise UsageError("this zorix package has no History to read --store with: leave --store out")
    try:
        return Timeline(store, offset_ns)
    except Exception as error:  # the store's own errors, and its driver's, are not zorix's
        raise UsageError(f"the history store {store} cannot be read: {error}") from error


async def serve(options):
    host, port = split_listen(options.listen)
    check_exposure(options, host)
    context = tls_context(options)
    users = Users(options.users) if options.users else None
    if users is not None and not users.hashes:
        raise UsageError(f"the users file {options.users} names nobody: add a user with zorixConsole --users "
                         f"{options.users} --add-user NAME")
    trust = {"key": options.key, "known_keys": options.known_keys}
    fleet = Fleet(options.registry, trust)
    fleet.start()
    console = Console(fleet, users, open_history(options.store, fleet.offset_ns), tls=context is not None)
    runner = web.AppRunner(make_application(console), handle_signals=False, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port, ssl_context=context)
    await site.start()
    bound_host, bound_port = runner.addresses[0][:2]
    shown_host = f"[{bound_host}]" if ":" in bound_host else bound_host
    print(f"zorixConsole shows the fleet of {options.registry} at {'https' if context else 'http'}://{shown_host}:"
          f"{bound_port}/", flush=True)
    stopped = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(signal_number, stopped.set)
    await stopped.wait()
    await runner.cleanup()
    await fleet.stop()
    await console.close()


def main(argv=None):
    options = arguments().parse_args(argv)
    try:
        if options.add_user:
            add_user(options)
            return 0
        if not options.registry:
            raise UsageError("give the service registry of the fleet: -s etcd://HOST:PORT or -s file:/<path>.yaml")
        configure_logging(options)
        asyncio.run(serve(options))
        return 0
    except (UsageError, AccessError, zorix.Error, OSError) as error:
        print(f"Error: {error}", file=sys.stderr)
        return 1
