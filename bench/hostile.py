#!/usr/bin/python3
"""Hostile LAN clients for the HTTP benchmark: connections that dribble request bodies and
connections that sit idle, for a bounded time, against one box on loopback.

    hostile.py HOST PORT DRIBBLERS IDLE SECONDS

A dribbler sends the head of a 2 MiB POST to the public login route and a first piece of its
body, nearly all of it, then a byte a second, never the end. An idle connection sends nothing. A connection
that the box closes is opened again, so the pressure stays the same for the whole run. Prints
one line at the end: opened connections and how many the box closed."""
import asyncio
import sys

BODY = 2 * 1024 * 1024
HEAD = (b"POST /api/login HTTP/1.1\r\nHost: box\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n" % BODY)

PIECE = b" " * 65536

opened = 0
closed_by_box = 0


async def one(host, port, dribble, until):
    global opened, closed_by_box
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 5)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
            continue
        opened += 1
        try:
            if dribble:
                writer.write(HEAD + b"{")
                for _ in range((BODY - 64) // len(PIECE)):
                    writer.write(PIECE)
                    await asyncio.wait_for(writer.drain(), 5)
            while loop.time() < until:
                if dribble:
                    writer.write(b" ")
                    await asyncio.wait_for(writer.drain(), 5)
                try:
                    data = await asyncio.wait_for(reader.read(4096), 2)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    closed_by_box += 1
                    break
        except (OSError, asyncio.TimeoutError):
            closed_by_box += 1
        finally:
            writer.close()
        await asyncio.sleep(1)


async def main():
    host, port, dribblers, idle, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(
        sys.argv[5])
    until = asyncio.get_running_loop().time() + seconds
    tasks = [one(host, port, True, until) for _ in range(dribblers)]
    tasks += [one(host, port, False, until) for _ in range(idle)]
    await asyncio.gather(*tasks)
    print(f"{opened} {closed_by_box}")


asyncio.run(main())
