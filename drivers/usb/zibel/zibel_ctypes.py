#!/usr/bin/env python3
"""The Zibel driver called from another language: loads Zibel.so with
ctypes, opens a simulated probe that a simulation file attaches, reads its
lines and one pair, and closes it. Usage: zibel_ctypes.py BIN_DIR"""
import ctypes
import os
import sys
import tempfile
import time


def main():
    bin_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        sim = os.path.join(work, "run.sim")
        with open(sim, "w") as f:
            f.write("usb probe pid=0x1006 model=zibel serial=PY42 rel=0x100 sot=7000 sorh=1500\n")
        os.environ["TARVEL_SIM"] = sim
        os.environ["TARVEL_HOME"] = work
        os.environ["XDG_RUNTIME_DIR"] = work
        zibel = ctypes.CDLL(os.path.join(bin_dir, "Zibel.so"))
        for name in ("ZibelOpenUnit", "ZibelGetUnitInfo", "ZibelGetSingleValue", "ZibelCloseUnit"):
            getattr(zibel, name).restype = ctypes.c_int16
        zibel.ZibelGetUnitInfo.argtypes = [ctypes.c_int16, ctypes.c_char_p, ctypes.c_int16, ctypes.c_int16]
        f32 = ctypes.POINTER(ctypes.c_float)
        zibel.ZibelGetSingleValue.argtypes = [ctypes.c_int16, f32, ctypes.c_int16, f32, ctypes.c_int16]
        zibel.ZibelCloseUnit.argtypes = [ctypes.c_int16]

        def line(handle, info, size=80):
            text = ctypes.create_string_buffer(size)
            n = zibel.ZibelGetUnitInfo(handle, text, size, info)
            assert n == len(text.value), "line %d: %d for %r" % (info, n, text.value)
            return text.value.decode("latin-1")

        assert line(0, 7) == "", line(0, 7)
        handle = zibel.ZibelOpenUnit()
        assert handle == 1, "handle %d, open error %r" % (handle, line(0, 7))
        assert line(handle, 3) == "1", line(handle, 3)
        assert line(handle, 4) == "PY42", line(handle, 4)
        assert line(handle, 4, 3) == "PY", line(handle, 4, 3)
        t, rh = ctypes.c_float(0), ctypes.c_float(0)
        state = 0
        until = time.monotonic() + 10
        while state != 2 and time.monotonic() < until:
            state = zibel.ZibelGetSingleValue(handle, ctypes.byref(t), 0, ctypes.byref(rh), 0)
            time.sleep(0.01)
        assert state == 2, "state %d" % state
        # A raw temperature of 7000 reads 30.36 degrees.
        assert abs(t.value - 30.36) < 1e-4, t.value
        assert zibel.ZibelGetSingleValue(handle, ctypes.byref(t), 0, ctypes.byref(rh), 0) == 1
        assert zibel.ZibelCloseUnit(handle) == 1
        assert zibel.ZibelCloseUnit(handle) == 0
    print("Zibel through ctypes: ok")


if __name__ == "__main__":
    main()
