"""Records TORVA datagrams sent through the loopback interface, as a user would record a camera's stream.

Usage: loopbackRecorder.py SOURCE OUTPUT [--mtu N] [TCPDUMP_OPTION...]

Run it in a network namespace of its own (unshare --net): it brings that namespace's loopback interface
up, with the MTU given (so that the kernel sends larger datagrams as IPv4 fragments), starts tcpdump with
the options given, sends the UDP payloads of the Ethernet capture SOURCE in order from a real UDP socket
to 127.0.0.1 on a free port, and ends when tcpdump has written every packet to OUTPUT.
"""
import argparse
import os
import select
import socket
import struct
import subprocess
import sys

TIMEOUT = 60
# Linux's values; Python's socket module does not name them.
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DONT = 0


def udp_payloads(path):
    """The UDP payloads of a classic little-endian Ethernet capture, in file order."""
    data = open(path, "rb").read()
    payloads, offset = [], 24
    while offset + 16 <= len(data):
        captured = struct.unpack_from("<I", data, offset + 8)[0]
        frame = data[offset + 16:offset + 16 + captured]
        offset += 16 + captured
        if frame[12:14] == b"\x08\x00" and frame[23] == 17:
            payloads.append(frame[14 + (frame[14] & 0x0F) * 4 + 8:])
    return payloads


def packets_on_the_wire(payload, mtu):
    """1 for a datagram that fits the MTU, else its number of fragments."""
    datagram_data = 8 + len(payload)
    if mtu is None or 20 + datagram_data <= mtu:
        return 1
    per_fragment = (mtu - 20) // 8 * 8
    return -(-datagram_data // per_fragment)


def wait_until_listening(tcpdump):
    """tcpdump says so on standard error once its filter is in place. Its output is read from the descriptor
    itself: a buffered readline could take two lines at once, and select would then wait for a third."""
    seen = ""
    while "listening on" not in seen:
        ready, _, _ = select.select([tcpdump.stderr], [], [], TIMEOUT)
        chunk = os.read(tcpdump.stderr.fileno(), 4096).decode(errors="replace") if ready else ""
        if not chunk:
            tcpdump.kill()
            sys.exit(f"tcpdump did not start: {seen}")
        seen += chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("output")
    parser.add_argument("--mtu", type=int)
    arguments, tcpdump_options = parser.parse_known_args()

    subprocess.run(["ip", "link", "set", "lo", "up", *(["mtu", str(arguments.mtu)] if arguments.mtu else [])],
                   check=True)
    payloads = udp_payloads(arguments.source)
    expected = sum(packets_on_the_wire(payload, arguments.mtu) for payload in payloads)

    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.setblocking(False)
    port = receiver.getsockname()[1]
    # "udp" matches fragments too, which carry no port; the namespace holds no other traffic.
    # As root, so that it may write where the caller wants it to.
    tcpdump = subprocess.Popen(["tcpdump", *tcpdump_options, "-Z", "root", "-B", "65536", "-c", str(expected),
                                "-w", arguments.output, "udp"], stderr=subprocess.PIPE, text=True)
    wait_until_listening(tcpdump)

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Fragmented by the kernel rather than refused for exceeding the path MTU.
    sender.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
    for payload in payloads:
        sender.sendto(payload, ("127.0.0.1", port))
        try:
            while receiver.recv(65536):
                pass
        except BlockingIOError:
            pass
    try:
        _, report = tcpdump.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        tcpdump.kill()
        sys.exit(f"tcpdump did not see all {expected} packets within {TIMEOUT} s")
    if tcpdump.returncode != 0 or f"{expected} packets captured" not in report:
        sys.exit(f"tcpdump failed: {report}")


if __name__ == "__main__":
    main()
