#!/usr/bin/python3
"""An independent websocket peer for razu's websocket lines (python3-websockets).

bridge: takes one caller (a razu with a ws:// or wss:// line), calls a razu
        that listens (ws-listen), and relays every message both ways, as
        text frames with --text. With --cut-after N it closes both sides once
        N bytes have passed. Prints "ready" when listening, then at the end
        one JSON line: per side, the text and binary messages razu sent.
status: one handshake; prints the HTTP status (101 when upgraded), or
        "closed" when the connection is closed without an answer.
oversize: sends one binary message of N bytes; prints the close code.
ping: sends a ping; prints "pong" when it is answered.
pingflood: sends N pings at once; prints the close code, or "still open".
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets


def count(stats, msg):
    stats["text" if isinstance(msg, str) else "binary"] += 1
    stats["last"] = "text" if isinstance(msg, str) else "binary"


async def relay(src, dst, stats, as_text, passed, cut_after, cut):
    try:
        async for msg in src:
            count(stats, msg)
            data = msg.encode("latin-1") if isinstance(msg, str) else msg
            if as_text and any(b > 0x7F for b in data):
                stats["eight_bit"] += 1
            await dst.send(data.decode("latin-1") if as_text else data)
            passed[0] += len(data)
            if cut_after and passed[0] >= cut_after:
                cut.set()
                return
    except websockets.ConnectionClosed:
        pass


async def bridge(args):
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    sides = {s: {"text": 0, "binary": 0, "eight_bit": 0, "last": None} for s in ("caller", "listener")}
    finished = asyncio.Event()

    async def handler(caller, path=None):
        async with websockets.connect(args.connect, max_size=None, ping_interval=None) as listener:
            passed, cut = [0], asyncio.Event()
            tasks = [
                asyncio.ensure_future(relay(caller, listener, sides["caller"], args.text, passed, args.cut_after, cut)),
                asyncio.ensure_future(relay(listener, caller, sides["listener"], args.text, passed, args.cut_after, cut)),
                asyncio.ensure_future(cut.wait()),
            ]
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for t in tasks:
                t.cancel()
            await asyncio.gather(caller.close(), listener.close())
        finished.set()

    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=ctx, max_size=None, ping_interval=None):
        print("ready", flush=True)
        await asyncio.wait_for(finished.wait(), args.limit)
    print(json.dumps({"cut": bool(args.cut_after), **sides}), flush=True)


async def call(args, then):
    """Connects to args.url and runs then(ws); prints the HTTP status of a
    refused handshake, or "closed" when none came."""
    try:
        async with websockets.connect(args.url, origin=args.origin, open_timeout=10, ping_interval=None) as ws:
            await then(ws)
    except websockets.InvalidStatusCode as e:
        print(e.status_code)
    except (websockets.InvalidHandshake, ConnectionError, EOFError):
        print("closed")


async def status(args):
    async def upgraded(ws):
        print(101)
    await call(args, upgraded)


async def oversize(args):
    async def send_too_much(ws):
        await ws.send(bytes(args.size))
        try:
            await asyncio.wait_for(ws.wait_closed(), 10)
            print(ws.close_code)
        except asyncio.TimeoutError:
            print("still open")
    await call(args, send_too_much)


async def ping(args):
    async def ping_once(ws):
        await asyncio.wait_for(await ws.ping(), 5)
        print("pong")
    await call(args, ping_once)


async def pingflood(args):
    async def flood(ws):
        pongs = [await ws.ping() for _ in range(args.count)]
        try:
            await asyncio.wait_for(ws.wait_closed(), 10)
            print(ws.close_code)
        except asyncio.TimeoutError:
            print("still open")
        await asyncio.gather(*pongs, return_exceptions=True)
    await call(args, flood)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    b = sub.add_parser("bridge")
    b.add_argument("--port", type=int, required=True)
    b.add_argument("--connect", required=True)
    b.add_argument("--cert")
    b.add_argument("--key")
    b.add_argument("--text", action="store_true")
    b.add_argument("--cut-after", type=int, default=0)
    b.add_argument("--limit", type=float, default=170)
    for mode in ("status", "oversize", "ping", "pingflood"):
        m = sub.add_parser(mode)
        m.add_argument("url")
        m.add_argument("--origin")
        if mode == "oversize":
            m.add_argument("size", type=int)
        if mode == "pingflood":
            m.add_argument("count", type=int)
    args = p.parse_args()
    asyncio.run({"bridge": bridge, "status": status, "oversize": oversize, "ping": ping,
                 "pingflood": pingflood}[args.mode](args))


if __name__ == "__main__":
    sys.exit(main())
