#!/usr/bin/env python3
"""The UsbTelva driver called from another language: loads UsbTelva.so with
ctypes, opens the simulated units that a simulation file attaches (an older
unit first, then a current one), reads their lines, values and a short
block, and closes them. Usage:
usbtelva_ctypes.py BIN_DIR"""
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
            f.write("usb logger pid=0x100C model=orrin variant=3 version=1.5.7.0 serial=PY0001\n")
            f.write("usb older model=telva1002 variant=1 serial=PY0002\n")
        os.environ["TARVEL_SIM"] = sim
        os.environ["TARVEL_HOME"] = work
        os.environ["XDG_RUNTIME_DIR"] = work
        d = ctypes.CDLL(os.path.join(bin_dir, "UsbTelva.so"))
        i16, u32 = ctypes.c_int16, ctypes.c_uint32
        d.UsbTelvaOpenUnit.restype = i16
        d.UsbTelvaOpenUnit.argtypes = []
        d.UsbTelvaGetUnitInfo.restype = i16
        d.UsbTelvaGetUnitInfo.argtypes = [i16, ctypes.c_char_p, i16, i16]
        d.UsbTelvaGetValue.restype = i16
        d.UsbTelvaGetValue.argtypes = [i16, i16, ctypes.POINTER(i16)]
        d.UsbTelvaSetInterval.restype = u32
        d.UsbTelvaSetInterval.argtypes = [i16, u32, u32, ctypes.POINTER(i16), i16]
        d.UsbTelvaRun.restype = i16
        d.UsbTelvaRun.argtypes = [i16, u32, i16]
        d.UsbTelvaReady.restype = i16
        d.UsbTelvaReady.argtypes = [i16]
        d.UsbTelvaGetTimesAndValues.restype = u32
        d.UsbTelvaGetTimesAndValues.argtypes = [i16, ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(i16), u32]
        d.UsbTelvaCloseUnit.restype = i16
        d.UsbTelvaCloseUnit.argtypes = [i16]

        def line(handle, info):
            text = ctypes.create_string_buffer(80)
            n = d.UsbTelvaGetUnitInfo(handle, text, 80, info)
            return n, text.value.decode("latin-1")

        assert line(0, 7) == (1, "1"), line(0, 7)
        # The older unit is looked for first; its lines' sizes have no terminator.
        older = d.UsbTelvaOpenUnit()
        assert older == 2, "handle %d, last error %s" % (older, line(0, 7))
        assert line(older, 3) == (10, "USB TelvaB"), line(older, 3)
        assert line(older, 4) == (6, "PY0002"), line(older, 4)
        value = i16(-1)
        assert d.UsbTelvaGetValue(older, 3, ctypes.byref(value)) == 1
        assert value.value == 768, "value %d" % value.value  # 256 x the channel at its first conversion
        channels = (i16 * 2)(2, 1)
        assert d.UsbTelvaSetInterval(older, 100000, 100, channels, 2) == 100000
        assert d.UsbTelvaRun(older, 100, 0) == 1
        until = time.time() + 10
        while not d.UsbTelvaReady(older) and time.time() < until:
            time.sleep(0.01)
        times = (ctypes.c_int32 * 100)()
        values = (i16 * 200)()
        assert d.UsbTelvaGetTimesAndValues(older, times, values, 100) == 100
        assert list(times[:3]) == [0, 1000, 2000], list(times[:3])
        assert values[1] - values[0] == -256, list(values[:2])
        # The current unit beside it.
        handle = d.UsbTelvaOpenUnit()
        assert handle == 1, "handle %d, last error %s" % (handle, line(0, 7))
        assert line(handle, 3) == (11, "USB TelvaA"), line(handle, 3)
        assert line(handle, 4) == (7, "PY0001"), line(handle, 4)
        value = i16(-1)
        assert d.UsbTelvaGetValue(handle, 1, ctypes.byref(value)) == 1
        # The model's channel 1 reads 1 + 300 at its first frame, low two bits cleared.
        assert value.value == 300, "value %d" % value.value
        assert d.UsbTelvaGetValue(handle, 12, ctypes.byref(value)) == 0
        assert line(0, 7) == (1, "8")
        channels = (i16 * 1)(1)
        assert d.UsbTelvaSetInterval(handle, 1000000, 100, channels, 1) == 1000000
        assert d.UsbTelvaRun(handle, 100, 0) == 1
        until = time.time() + 10
        while not d.UsbTelvaReady(handle) and time.time() < until:
            time.sleep(0.01)
        times = (ctypes.c_int32 * 100)()
        values = (i16 * 100)()
        assert d.UsbTelvaGetTimesAndValues(handle, times, values, 100) == 100
        assert list(times[:3]) == [0, 10000, 20000], list(times[:3])
        assert values[0] == 300, values[0]
        assert d.UsbTelvaCloseUnit(handle) == 1
        assert d.UsbTelvaCloseUnit(handle) == 0
        assert d.UsbTelvaCloseUnit(older) == 1
        # A unit still open when the process ends goes with the library.
        assert d.UsbTelvaOpenUnit() == 2
    print("UsbTelva through ctypes: ok")


if __name__ == "__main__":
    main()
