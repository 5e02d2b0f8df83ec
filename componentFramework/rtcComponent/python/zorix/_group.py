"""Groups of components that one command is sent to at once."""
import concurrent.futures
import fnmatch
import time

from ._zorix import Client, Error, TimeoutError, discover

# How often wait_for_state() asks the components that are not there yet.
_POLL_SECONDS = 0.1


def _failed(message):
    error = Error(message)
    error.causes = [message]
    return error


class GroupError(Error):
    """Some members of a group did not reply. ``results`` holds every member's outcome by identity, its
    reply text or the exception it failed with; ``failures`` those of the members that failed."""

    def __init__(self, command, results):
        self.results = results
        self.failures = {member: result for member, result in results.items() if isinstance(result, BaseException)}
        lines = [f"{len(self.failures)} of {len(results)} components did not reply to {command}:"]
        lines += [f"  {member}: {failure}" for member, failure in self.failures.items()]
        super().__init__("\n".join(lines))
        self.causes = lines


class Group:
    """Sends one command to several components at once, each by its own Client.

    ``members`` lists identities in the service registry ``discovery``, globs over them ("cam*", as the
    shell matches names) and command URIs; None, with a registry, takes every component registered now.
    Globs are matched once, here: a glob that matches no registered component raises Error, as does a
    group of no members. A member named by identity that cannot be reached here (not registered, its
    entry refused) is no error yet: every send reports it and tries it again. ``timeout``, ``key``,
    ``known_keys`` and ``unknown_keys`` are those of Client, the keys for members found by identity.
    """

    def __init__(self, members=None, discovery=None, timeout=None, *, key=None, known_keys=None,
                 unknown_keys=None):
        if isinstance(members, str):
            members = [members]
        self._discovery = discovery
        self._timeout = timeout
        self._trust = {"key": key, "known_keys": known_keys, "unknown_keys": unknown_keys}
        self._members = self._select(members)
        self._clients = {member: None for member in self._members}
        self._problems = {}
        for member in self._members:
            self._connect(member)

    def _select(self, members):
        registered = None
        if members is None or any(_is_glob(member) for member in members):
            if self._discovery is None:
                raise ValueError("a group of every component, or of globs, needs the registry as discovery "
                                 "(etcd://HOST:PORT or file:/<path>.yaml)")
            registered = sorted(discover(self._discovery))
        if members is None:
            members = registered
        selected = []
        for member in members:
            if _is_glob(member):
                matches = [identity for identity in registered if fnmatch.fnmatchcase(identity, member)]
                if not matches:
                    raise _failed(f"'{member}' matches no component registered at {self._discovery}")
            else:
                matches = [member]
            selected += [match for match in matches if match not in selected]
        if not selected:
            raise _failed(f"no component is registered at {self._discovery}: the group would be empty")
        return tuple(selected)

    def _connect(self, member):
        try:
            if "://" in member:
                self._clients[member] = Client(member, timeout=self._timeout)
            else:
                self._clients[member] = Client(member, self._discovery, self._timeout, **self._trust)
            self._problems.pop(member, None)
        except Error as error:
            self._problems[member] = error
        return self._clients[member]

    def _send_one(self, member, command, argument):
        client = self._clients[member] or self._connect(member)
        if client is None:
            future = concurrent.futures.Future()
            future.set_exception(self._problems[member])
            return future
        return client.send_async(command, argument)

    @property
    def members(self):
        """The identities and URIs of the group, globs matched, in the order given."""
        return self._members

    def send_async(self, command, argument=None):
        """Sends ``command`` with its argument text to every member at once; returns a dict of
        concurrent.futures.Future of the reply texts by member, each failing as Client.send() does.
        Raises Error at once for a command the client does not know."""
        return {member: self._send_one(member, command, argument) for member in self._members}

    def send(self, command, argument=None):
        """Sends ``command`` to every member at once and returns their reply texts by member once all have
        replied. Raises GroupError, which holds every reply and every failure, when any member failed."""
        results = {}
        for member, future in self.send_async(command, argument).items():
            try:
                results[member] = future.result()
            except Error as error:
                results[member] = error
        if any(isinstance(result, BaseException) for result in results.values()):
            raise GroupError(command, results)
        return results

    def wait_for_state(self, state, timeout=30.0):
        """Asks every member its state (GetState) until each is in ``state``, one of its active states for
        a parallel chart (GetState's text split at ';'). Returns their states by member. Raises
        TimeoutError after ``timeout`` seconds, naming the members not in it with their last state or
        failure."""
        deadline = time.monotonic() + timeout
        last = {}
        asking = {}
        arrived = set()
        while True:
            round_start = time.monotonic()
            for member in self._members:
                if member not in arrived and member not in asking:
                    asking[member] = self._send_one(member, "GetState", None)
            concurrent.futures.wait(asking.values(), timeout=max(0.0, min(_POLL_SECONDS, deadline - round_start)))
            for member, future in list(asking.items()):
                if future.done():
                    del asking[member]
                    last[member] = future.exception() or future.result()
                    if isinstance(last[member], str) and state in (last[member], *last[member].split(";")):
                        arrived.add(member)
            if len(arrived) == len(self._members):
                return {member: last[member] for member in self._members}
            if time.monotonic() >= deadline:
                lagging = [f"{member}: {last.get(member, 'no answer yet')}" for member in self._members
                           if member not in arrived]
                error = TimeoutError(f"{len(lagging)} of {len(self._members)} components are not {state} after "
                                     f"{timeout} s: " + "; ".join(lagging))
                error.causes = [str(error)]
                raise error
            time.sleep(max(0.0, min(round_start + _POLL_SECONDS, deadline) - time.monotonic()))

    def close(self):
        """Closes every member's client, each after the replies on their way (see Client.close())."""
        for client in self._clients.values():
            if client is not None:
                client.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        return f"zorix.Group({list(self._members)!r})"


def _is_glob(member):
    # As fnmatch reads it: a [ that no ] closes stands for itself.
    bracket = member.find("[")
    return "://" not in member and ("*" in member or "?" in member or (bracket >= 0 and "]" in member[bracket + 1:]))
