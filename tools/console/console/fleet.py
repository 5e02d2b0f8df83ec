"""The fleet as the console shows it: one record per component ever seen, kept up to date by one watch of
the registry (its states, gaps and liveness events), and handed to every browser that follows it."""
import asyncio
import logging
import time
from dataclasses import asdict, dataclass
from urllib.parse import urlsplit

import zorix

# A browser that falls this many updates behind is dropped; it reconnects and starts from a snapshot.
FOLLOWER_BACKLOG = 5000

_logger = logging.getLogger("zorix.console")

# How each liveness event leaves a component.
LIVENESS = {"registered": "live", "moved": "live", "back": "live", "reachable": "live", "left": "left",
            "unreachable": "unreachable"}


LEAP_SECONDS_LIST = "/usr/share/zoneinfo/leap-seconds.list"
NTP_TO_UNIX_SECONDS = 2_208_988_800


def tai_offset_ns():
    """How far the components' clock runs ahead of UTC, as the library reckons it: the kernel's TAI offset
    when a time service set it, else the one in force in tzdata's leap-second list, else none."""
    kernel = round(time.clock_gettime(time.CLOCK_TAI) - time.time())
    return (kernel or listed_leap_seconds(time.time())) * 1_000_000_000


def listed_leap_seconds(utc_seconds):
    offset = 0
    try:
        with open(LEAP_SECONDS_LIST) as listed:
            for line in listed:
                fields = line.split()
                # The entries run in time order: the last that has begun is in force.
                if not line.startswith("#") and len(fields) >= 2 and \
                        int(fields[0]) - NTP_TO_UNIX_SECONDS <= utc_seconds:
                    offset = int(fields[1])
    except (OSError, ValueError):
        return 0
    return offset


def utc_ms(tai_ns, offset_ns):
    return (tai_ns - offset_ns) // 1_000_000


def host_of(uri):
    try:
        return urlsplit(uri).hostname or ""
    except ValueError:
        return ""


@dataclass
class Member:
    """What the fleet view shows of a component. Times are UTC milliseconds since 1970, as browsers count."""

    identity: str
    state: str = ""
    since: int | None = None
    host: str = ""
    liveness: str = "live"
    liveness_since: int | None = None
    commands: str = ""
    topic: str = ""
    missed: int = 0
    restarts: int = 0


class Fleet:
    def __init__(self, registry, trust):
        self.registry = registry
        self.trust = trust
        self.members = {}
        self.followers = set()
        self.offset_ns = tai_offset_ns()
        self.watch = None
        self.tasks = []

    def start(self):
        """Opens the watch; raises zorix.Error when the registry cannot be read."""
        self.watch = zorix.watch([], self.registry, **self.trust)
        self.tasks.append(asyncio.create_task(self.follow_watch()))

    async def stop(self):
        if self.watch is not None:
            self.watch.close()
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    def snapshot(self):
        return [asdict(member) for member in sorted(self.members.values(), key=lambda member: member.identity)]

    def follow(self):
        """A queue of the records of the members as they change."""
        queue = asyncio.Queue(FOLLOWER_BACKLOG)
        self.followers.add(queue)
        return queue

    def unfollow(self, queue):
        self.followers.discard(queue)

    def publish(self, member):
        record = asdict(member)
        for queue in list(self.followers):
            try:
                queue.put_nowait(record)
            except asyncio.QueueFull:
                self.followers.discard(queue)
                _replace_with_end(queue)

    def member(self, identity):
        if identity not in self.members:
            self.members[identity] = Member(identity)
        return self.members[identity]

    async def follow_watch(self):
        try:
            async for event in self.watch:
                self.apply(event)
        except zorix.Error as error:
            _logger.error("The watch of %s ended: %s", self.registry, error)

    def apply(self, event):
        if isinstance(event, zorix.Sample):
            self.apply_state(event)
        elif isinstance(event, zorix.Gap):
            self.apply_gap(event)
        elif isinstance(event, zorix.Liveness):
            self.apply_liveness(event)

    def apply_state(self, sample):
        member = self.member(sample.identity or sample.publisher)
        if sample.state != member.state or not sample.current or member.since is None:
            member.since = utc_ms(sample.time, self.offset_ns)
        member.state = sample.state
        self.publish(member)

    def apply_gap(self, gap):
        member = self.member(gap.identity)
        member.missed += gap.missed
        member.restarts += 1 if gap.restarted else 0
        self.publish(member)

    def apply_liveness(self, event):
        member = self.member(event.identity)
        member.liveness = LIVENESS.get(event.event, event.event)
        member.liveness_since = utc_ms(event.time, self.offset_ns)
        if event.commands:
            member.commands, member.host = event.commands, host_of(event.commands)
        if event.topic:
            member.topic = event.topic
        self.publish(member)


def _replace_with_end(queue):
    # Makes room for the end mark: the follower is dropped, what it had not read yet no longer matters.
    while not queue.empty():
        queue.get_nowait()
    queue.put_nowait(None)
