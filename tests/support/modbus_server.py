#!/usr/bin/python3
"""A real Modbus TCP server for the tests, on Debian's pymodbus.

Usage: modbus_server.py --host 127.0.0.2 --port 0 --image image.json

The image names, per unit id, the four tables as maps from a start address to a list of
values (0-based addresses):
  {"units": {"1": {"holding": {"40000": [21365, 28243]}, "input": {}, "coil": {}, "discrete": {}}}}
Addresses not in the image answer with exception 2; unknown unit ids are ignored (silence).
Prints "READY <port>" on stdout once it listens. With --log it also prints every read and write
it carries out, before it answers, one line each:
  "read <unit> <function> <address> <count>"
  "write <unit> <function> <address> <value> ..."
"""
import argparse
import asyncio
import json
import logging
import sys

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock
from pymodbus.server.async_io import ModbusTcpServer


def block(table):
    values = {}
    for start, items in (table or {}).items():
        for i, v in enumerate(items):
            values[int(start) + i] = int(v)
    # An empty sparse block refuses every address (exception 2).
    return ModbusSparseDataBlock(values if values else {65535: 0})


class LoggedUnit(ModbusSlaveContext):
    """A unit that prints each read and write it carries out."""

    READS = (1, 2, 3, 4)
    WRITES = (5, 6, 15, 16)

    def __init__(self, unit, **kwargs):
        super().__init__(**kwargs)
        self.unit = unit

    def getValues(self, fc_as_hex, address, count=1):
        if fc_as_hex in self.READS:
            print(f"read {self.unit} {fc_as_hex} {address} {count}", flush=True)
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        if fc_as_hex in self.WRITES:
            words = " ".join(str(int(v)) for v in values)
            print(f"write {self.unit} {fc_as_hex} {address} {words}", flush=True)
        super().setValues(fc_as_hex, address, values)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--image", required=True)
    ap.add_argument("--log", action="store_true")
    args = ap.parse_args()
    with open(args.image, encoding="utf-8") as f:
        image = json.load(f)
    slaves = {}
    for unit, tables in image.get("units", {}).items():
        kw = dict(
            hr=block(tables.get("holding")),
            ir=block(tables.get("input")),
            co=block(tables.get("coil")),
            di=block(tables.get("discrete")),
            zero_mode=True,
        )
        slaves[int(unit)] = LoggedUnit(int(unit), **kw) if args.log else ModbusSlaveContext(**kw)
    context = ModbusServerContext(slaves=slaves, single=False)
    server = ModbusTcpServer(context, address=(args.host, args.port), allow_reuse_address=True,
                             ignore_missing_slaves=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
