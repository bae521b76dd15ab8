#!/usr/bin/env python3
"""Drives the X display in $DISPLAY for the window memory bench, without xdotool or ImageMagick.

    x11_input.py keys KEY...      presses each key in turn (a key is an X keysym name, with
                                  "ctrl+" before it for the Control key held down)
    x11_input.py move X Y         moves the pointer
    x11_input.py click X Y        moves the pointer there and clicks the first button
    x11_input.py drag X1 Y1 X2 Y2 presses the first button at X1,Y1, moves to X2,Y2 in small steps
                                  (as a hand would, past a drag threshold) and lets go there
    x11_input.py shot FILE.png    writes the whole screen as a PNG

Only libX11 and libXtst, through ctypes: the bench needs nothing else installed.
"""
import ctypes
import struct
import sys
import time
import zlib

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")

x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the pixel layout this script reads.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def keycode(display, name):
    sym = x11.XStringToKeysym(name.encode())
    if sym == 0:
        sys.exit(f"unknown key {name}")
    return x11.XKeysymToKeycode(display, sym)


def press(display, spec):
    parts = spec.split("+")
    held = [keycode(display, "Control_L") for p in parts[:-1] if p == "ctrl"]
    key = keycode(display, parts[-1])
    for k in held:
        xtst.XTestFakeKeyEvent(display, k, 1, 0)
    xtst.XTestFakeKeyEvent(display, key, 1, 0)
    xtst.XTestFakeKeyEvent(display, key, 0, 0)
    for k in reversed(held):
        xtst.XTestFakeKeyEvent(display, k, 0, 0)
    x11.XSync(display, 0)
    # The page handles each key in a task of its own; a burst can arrive before focus moved.
    time.sleep(0.05)


def shot(display, file):
    screen = x11.XDefaultScreen(display)
    w, h = x11.XDisplayWidth(display, screen), x11.XDisplayHeight(display, screen)
    ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF
    ptr = x11.XGetImage(display, x11.XDefaultRootWindow(display), 0, 0, w, h, ALL_PLANES, ZPIXMAP)
    if not ptr:
        sys.exit("cannot read the screen")
    img = XImage.from_address(ptr)
    if img.bits_per_pixel != 32:
        sys.exit(f"screen has {img.bits_per_pixel} bits per pixel, 32 expected")
    raw = ctypes.string_at(img.data, img.bytes_per_line * h)
    rows = bytearray()
    for y in range(h):
        line = raw[y * img.bytes_per_line:y * img.bytes_per_line + 4 * w]
        rows.append(0)
        # BGRX in memory on little-endian X servers.
        rgb = bytearray(3 * w)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows += rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    with open(file, "wb") as f:
        f.write(png)


def main(argv):
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    try:
        if argv[:1] == ["keys"]:
            for spec in argv[1:]:
                press(display, spec)
        elif argv[:1] == ["move"] and len(argv) == 3:
            xtst.XTestFakeMotionEvent(display, -1, int(argv[1]), int(argv[2]), 0)
            x11.XSync(display, 0)
        elif argv[:1] == ["click"] and len(argv) == 3:
            xtst.XTestFakeMotionEvent(display, -1, int(argv[1]), int(argv[2]), 0)
            xtst.XTestFakeButtonEvent(display, 1, 1, 0)
            xtst.XTestFakeButtonEvent(display, 1, 0, 0)
            x11.XSync(display, 0)
        elif argv[:1] == ["drag"] and len(argv) == 5:
            x1, y1, x2, y2 = (int(a) for a in argv[1:])
            xtst.XTestFakeMotionEvent(display, -1, x1, y1, 0)
            xtst.XTestFakeButtonEvent(display, 1, 1, 0)
            x11.XSync(display, 0)
            steps = 40
            for i in range(1, steps + 1):
                time.sleep(0.02)
                xtst.XTestFakeMotionEvent(display, -1, x1 + (x2 - x1) * i // steps, y1 + (y2 - y1) * i // steps, 0)
                x11.XSync(display, 0)
            # The target answers the last position before the drop can be accepted.
            time.sleep(0.3)
            xtst.XTestFakeButtonEvent(display, 1, 0, 0)
            x11.XSync(display, 0)
        elif argv[:1] == ["shot"] and len(argv) == 2:
            shot(display, argv[1])
        else:
            sys.exit(__doc__)
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    main(sys.argv[1:])
