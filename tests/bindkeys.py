#!/usr/bin/env python3
# Binds each keysym named on the command line (X keysym names, e.g.
# udiaeresis) to a keycode of its own of the X display in DISPLAY, one that
# has no keysym yet. The binding stays until the X server resets, which it
# does when its last client leaves: run this while the window that is to
# get the keys is open.
#
# xdotool binds a key the keyboard lacks to a spare keycode for each press
# and takes the binding back right after it; a loaded terminal that looks
# the key up after that finds nothing and drops it. A key that is bound
# already is typed as it is, with nothing to look up late.
#
# Through libX11 itself (ctypes), as no X utility that changes the core
# keyboard map comes with the X server. Exit code 0, else 1 with the reason.
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XDisplayKeycodes.argtypes = [
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_int),
]
x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
x11.XGetKeyboardMapping.argtypes = [
    ctypes.c_void_p,
    ctypes.c_ubyte,
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_int),
]
x11.XChangeKeyboardMapping.argtypes = [
    ctypes.c_void_p,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_ulong),
    ctypes.c_int,
]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def unused_keycodes(display):
    """The keycodes of the display that no keysym is bound to, lowest first."""
    low, high = ctypes.c_int(), ctypes.c_int()
    x11.XDisplayKeycodes(display, ctypes.byref(low), ctypes.byref(high))
    count = high.value - low.value + 1
    per = ctypes.c_int()
    syms = x11.XGetKeyboardMapping(display, low.value, count, ctypes.byref(per))
    unused = [
        low.value + k
        for k in range(count)
        if all(syms[k * per.value + j] == 0 for j in range(per.value))
    ]
    x11.XFree(syms)
    return unused


def main(names):
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("bindkeys: cannot open the display")
    keysyms = [x11.XStringToKeysym(name.encode()) for name in names]
    if 0 in keysyms:
        sys.exit("bindkeys: no such keysym: " + names[keysyms.index(0)])
    unused = unused_keycodes(display)
    # The lowest one stays free for xdotool's own bindings.
    if len(unused) < len(keysyms) + 1:
        sys.exit("bindkeys: too few unused keycodes")
    for keysym, keycode in zip(keysyms, unused[1:]):
        x11.XChangeKeyboardMapping(display, keycode, 1, (ctypes.c_ulong * 1)(keysym), 1)
    x11.XSync(display, 0)  # done before this client leaves
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main(sys.argv[1:])
