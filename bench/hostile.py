#!/usr/bin/python3
"""Hostile LAN clients for the HTTP benchmark, for a bounded time, against one box on loopback.

    hostile.py HOST PORT SECONDS KIND=CONNECTIONS ...

Kinds of connection:
  bodies   sends the head of a 2 MiB POST to the public login route and a first piece of its
           body, nearly all of it, then a byte a second, never the end;
  idle     sends nothing;
  readers  sends 40 requests for the page at once, then takes 64 KiB every 10 s through a
           receive buffer of 4 KiB;
  uploads  sends a spooled backup upload (POST /api/backup, 100 MB declared) at 17 KiB/s;
  heads    sends a request head at 17 KiB/s, never its end.
A connection that the box closes or answers is opened again after 1 s, so the pressure stays
the same for the whole run. Against 127.0.0.1 the clients connect from 127.0.0.2, another host
than the probes and the load beside them. Prints one line at the end: opened connections,
how many the box closed, and how many it answered 503."""
import asyncio
import socket
import sys

BODY = 2 * 1024 * 1024
LOGIN = (b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         b"Content-Length: %d\r\n\r\n" % BODY)
PIECE = b" " * 65536
PAGES = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 40
UPLOAD = b"POST /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n"
HEAD = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: "
SLOW_PIECE = b"a" * (17 * 1024 // 2)  # every 0.5 s

opened = 0
closed_by_box = 0
busy = 0


async def connect(host, port, receive_buffer=0):
    loop = asyncio.get_running_loop()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if host == "127.0.0.1":
        s.bind(("127.0.0.2", 0))  # another host than the probes' and the load's
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.setblocking(False)
    try:
        await asyncio.wait_for(loop.sock_connect(s, (host, port)), 5)
    except BaseException:
        s.close()
        raise
    return s


def answered(s):
    """What the box sent so far without waiting: None for nothing yet, b"" when it closed."""
    try:
        return s.recv(65536)
    except BlockingIOError:
        return None
    except OSError:
        return b""


async def bodies(loop, s, until):
    await loop.sock_sendall(s, LOGIN + b"{")
    for _ in range((BODY - 64) // len(PIECE)):
        await asyncio.wait_for(loop.sock_sendall(s, PIECE), 5)
    while loop.time() < until:
        await asyncio.wait_for(loop.sock_sendall(s, b" "), 5)
        await asyncio.sleep(1)
        if answered(s) is not None:
            return True


async def idle(loop, s, until):
    while loop.time() < until:
        await asyncio.sleep(1)
        if answered(s) is not None:
            return True


async def readers(loop, s, until):
    await loop.sock_sendall(s, PAGES)
    while loop.time() < until:
        period = loop.time() + 10
        taken = 0
        while taken < 65536 and loop.time() < until:
            try:
                data = await asyncio.wait_for(loop.sock_recv(s, 65536 - taken), max(period - loop.time(), 0.1))
            except asyncio.TimeoutError:
                break
            if not data:
                return True
            taken += len(data)
        await asyncio.sleep(max(period - loop.time(), 0))


async def uploads(loop, s, until):
    global busy
    await loop.sock_sendall(s, UPLOAD)
    while loop.time() < until:
        await asyncio.sleep(0.5)
        reply = answered(s)
        if reply is not None:
            if reply.startswith(b"HTTP/1.1 503 "):
                busy += 1
            return True
        await asyncio.wait_for(loop.sock_sendall(s, SLOW_PIECE), 5)


async def heads(loop, s, until):
    await loop.sock_sendall(s, HEAD)
    while loop.time() < until:
        await asyncio.sleep(0.5)
        if answered(s) is not None:
            return True
        await asyncio.wait_for(loop.sock_sendall(s, SLOW_PIECE), 5)


KINDS = {"bodies": (bodies, 0), "idle": (idle, 0), "readers": (readers, 4096), "uploads": (uploads, 0),
         "heads": (heads, 0)}


async def one(host, port, kind, until):
    global opened, closed_by_box
    loop = asyncio.get_running_loop()
    act, receive_buffer = KINDS[kind]
    while loop.time() < until:
        try:
            s = await connect(host, port, receive_buffer)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
            continue
        opened += 1
        try:
            if await act(loop, s, until):
                closed_by_box += 1
        except (OSError, asyncio.TimeoutError):
            closed_by_box += 1
        finally:
            s.close()
        await asyncio.sleep(1)


async def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    until = asyncio.get_running_loop().time() + seconds
    tasks = []
    for arg in sys.argv[4:]:
        kind, count = arg.split("=")
        tasks += [one(host, port, kind, until) for _ in range(int(count))]
    await asyncio.gather(*tasks)
    print(f"{opened} {closed_by_box} {busy}")


asyncio.run(main())
