#!/usr/bin/env python3
"""The UsbEbbla driver called from another language: loads UsbEbbla.so with
ctypes, opens a simulated unit that a simulation file attaches (a
temperature probe in its first socket), reads its lines, its scalings and
one value, sets an output, and closes it. Usage: usbebbla_ctypes.py BIN_DIR"""
import ctypes
import os
import sys
import tempfile


def main():
    bin_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        sim = os.path.join(work, "run.sim")
        with open(sim, "w") as f:
            f.write("usb ebbla pid=0x1014 model=usbebbla serial=PY0001 sensor1=330000\n")
        os.environ["TARVEL_SIM"] = sim
        os.environ["TARVEL_HOME"] = work
        os.environ["XDG_RUNTIME_DIR"] = work
        lib = ctypes.CDLL(os.path.join(bin_dir, "UsbEbbla.so"))
        i16, u16, i32 = ctypes.c_int16, ctypes.c_uint16, ctypes.c_int32
        P = ctypes.POINTER
        signatures = {
            "UsbEbblaOpenUnit": [P(i16)],
            "UsbEbblaGetUnitInfo": [i16, ctypes.c_char_p, i16, P(i16), i32],
            "UsbEbblaGetScalings": [i16, i16, P(i16), P(i16), ctypes.c_char_p, i16],
            "UsbEbblaGetSingle": [i16, i16, P(i16), P(u16)],
            "UsbEbblaSetDO": [i16, i16, u16],
            "UsbEbblaCloseUnit": [i16],
        }
        for name, args in signatures.items():
            getattr(lib, name).restype = ctypes.c_uint32
            getattr(lib, name).argtypes = args

        handle = i16(0)
        status = lib.UsbEbblaOpenUnit(ctypes.byref(handle))
        assert status == 0, "open: status %d" % status
        assert handle.value == 1, "handle %d" % handle.value

        def line(info):
            text = ctypes.create_string_buffer(80)
            required = i16(0)
            s = lib.UsbEbblaGetUnitInfo(handle, text, 80, ctypes.byref(required), info)
            assert s == 0, "line %d: status %d" % (info, s)
            assert required.value == len(text.value) + 1
            return text.value.decode("latin-1")

        assert line(3) == "USB Ebbla", line(3)
        assert line(4) == "PY0001", line(4)
        assert line(9) == "1.1.0.0", line(9)
        count, current = i16(0), i16(-1)
        names = ctypes.create_string_buffer(200)
        assert lib.UsbEbblaGetScalings(handle, 1, ctypes.byref(count), ctypes.byref(current), names, 200) == 0
        assert count.value == 2 and current.value == 0, (count.value, current.value)
        assert names.value.decode("latin-1") == "Temperature:\xb0C\rTemperature:\xb0F\r", names.value
        value, overflow = i16(-1), u16(0xFFFF)
        # The light channel reads the model's signal of hardware channel 13.
        status = lib.UsbEbblaGetSingle(handle, 7, ctypes.byref(value), ctypes.byref(overflow))
        assert status == 0, "single: status %d" % status
        assert 0 <= value.value <= 1000, value.value
        assert lib.UsbEbblaGetSingle(handle, 11, ctypes.byref(value), ctypes.byref(overflow)) == 16
        assert lib.UsbEbblaSetDO(handle, 1, 1) == 0
        assert lib.UsbEbblaSetDO(handle, 5, 1) == 13
        assert lib.UsbEbblaCloseUnit(handle) == 0
        assert lib.UsbEbblaCloseUnit(handle) == 3
    print("UsbEbbla through ctypes: ok")


if __name__ == "__main__":
    main()
