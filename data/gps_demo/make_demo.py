#!/usr/bin/env python3
"""Writes the demo replay logs: a made-up three-minute town drive at 1 Hz,
an RMC and a GGA sentence per second, split into two files."""
import math, os

def checksum(body):
    c = 0
    for ch in body.encode():
        c ^= ch
    return "%02X" % c

def coord(value, width):
    deg = int(abs(value))
    minutes = (abs(value) - deg) * 60
    return "%0*d%07.4f" % (width, deg, minutes)

lat, lon = 48.137154, 11.575382
heading, speed = 75.0, 0.0
lines = []
for t in range(180):
    # Accelerate away, cruise with gentle bends, slow for a turn, stop at the end.
    target = 0.0 if t < 3 or t > 172 else (8.0 if 80 <= t < 95 else 13.5)
    speed += max(-2.0, min(1.5, target - speed))
    heading = (heading + (0.8 * math.sin(t / 17.0)) + (6.0 if 80 <= t < 95 else 0.0)) % 360
    lat += speed * math.cos(math.radians(heading)) / 111320.0
    lon += speed * math.sin(math.radians(heading)) / (111320.0 * math.cos(math.radians(lat)))
    hh, mm, ss = 9, 30 + (t // 60), t % 60
    stamp = "%02d%02d%02d.00" % (hh, mm, ss)
    la, lo = coord(lat, 2), coord(lon, 3)
    rmc = "GPRMC,%s,A,%s,N,%s,E,%.1f,%.1f,140326,,,A" % (stamp, la, lo, speed * 1.943844, heading)
    gga = "GPGGA,%s,%s,N,%s,E,1,%02d,0.9,%.1f,M,47.0,M,," % (stamp, la, lo, 7 + (t // 40) % 3, 519.0 + 3 * math.sin(t / 30.0))
    lines.append("$%s*%s\r\n" % (rmc, checksum(rmc)))
    lines.append("$%s*%s\r\n" % (gga, checksum(gga)))

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "GPS_LOG")
os.makedirs(here, exist_ok=True)
half = len(lines) // 2
for name, part in (("drive_1.nmea", lines[:half]), ("drive_2.nmea", lines[half:])):
    with open(os.path.join(here, name), "w", newline="") as f:
        f.write("".join(part))
