#!/usr/bin/python3
"""Reads holding registers of a Modbus TCP server with Debian's pymodbus client, for the tests.

Usage: modbus_read.py HOST PORT UNIT ADDRESS COUNT
Prints the registers as a JSON list (0-based address); exits 1 with the error on stderr.
"""
import json
import sys

from pymodbus.client import ModbusTcpClient


def main():
    host, port, unit, address, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    client = ModbusTcpClient(host, port=port, timeout=3)
    if not client.connect():
        print(f"no connection to {host}:{port}", file=sys.stderr)
        return 1
    try:
        reply = client.read_holding_registers(address, count, slave=unit)
    finally:
        client.close()
    if reply.isError():
        print(str(reply), file=sys.stderr)
        return 1
    print(json.dumps(reply.registers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
