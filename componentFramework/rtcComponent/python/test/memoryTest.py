"""100,000 commands from Python, half waited for and half as futures, leave the process's memory flat.

The bound, 2 MiB over the 100,000 commands, is about 20 bytes a command: a reply, a future or an
exception kept per command would each exceed it. Run with -s to see the figures.
"""
import zorix

COMMANDS = 100_000
BATCH = 1_000
BOUND_KIB = 2 * 1024


def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def send(cam1, count):
    """count / 2 commands waited for one by one, and count / 2 as futures BATCH at a time."""
    for _ in range(count // 2):
        assert cam1.get_state() == "NotReady"
    for _ in range(count // 2 // BATCH):
        replies = [cam1.send_async("GetState") for _ in range(BATCH)]
        assert all(reply.result(timeout=30) == "NotReady" for reply in replies)


def test_commands_leave_the_memory_flat(component):
    with zorix.Client(component.commands, timeout=30) as cam1:
        send(cam1, COMMANDS // 5)  # the pools of the allocator, the middleware and the interpreter fill up
        before = resident_kib()
        send(cam1, COMMANDS)
        growth = resident_kib() - before
    print(f"resident memory: {before} KiB before {COMMANDS} commands, {growth:+} KiB after them "
          f"(bound {BOUND_KIB} KiB)")
    assert growth < BOUND_KIB
