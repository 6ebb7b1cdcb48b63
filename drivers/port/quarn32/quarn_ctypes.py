#!/usr/bin/env python3
"""The quarn32 driver called from another language: loads quarn32.so with
ctypes, opens a simulated unit on LPT1 that a simulation file attaches,
reads its lines, one value and a short block, and closes it.
Usage: quarn_ctypes.py BIN_DIR"""
import ctypes
import os
import sys
import tempfile


def main():
    bin_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        sim = os.path.join(work, "run.sim")
        with open(sim, "w") as f:
            f.write("parallel LPT1 unit=fixed reading=1234 counter=stepped step=100 read_step=10\n")
        os.environ["TARVEL_SIM"] = sim
        os.environ["TARVEL_HOME"] = work
        os.environ["XDG_RUNTIME_DIR"] = work
        quarn = ctypes.CDLL(os.path.join(bin_dir, "quarn32.so"))
        i16 = ctypes.c_int16
        quarn.quarn_get_driver_version.restype = ctypes.c_uint16
        quarn.quarn_open_unit.argtypes = [i16, i16]
        quarn.quarn_open_unit.restype = i16
        quarn.quarn_get_unit_info.argtypes = [ctypes.c_char_p, i16, i16, i16]
        quarn.quarn_get_unit_info.restype = i16
        quarn.quarn_get_value.restype = i16
        quarn.quarn_set_trigger.argtypes = [i16] * 6
        quarn.quarn_set_interval.argtypes = [ctypes.c_int32, i16]
        quarn.quarn_set_interval.restype = ctypes.c_int32
        quarn.quarn_get_times_and_values.argtypes = [ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(i16), i16]
        quarn.quarn_get_times_and_values.restype = ctypes.c_int32
        quarn.quarn_close_unit.argtypes = [i16]

        assert quarn.quarn_get_driver_version() == 0x302

        def line(n, port=1):
            text = ctypes.create_string_buffer(80)
            length = quarn.quarn_get_unit_info(text, 80, n, port)
            assert length == len(text.value), (length, text.value)
            return text.value.decode("latin-1")

        assert line(1, 7) == "Invalid port", line(1, 7)
        assert quarn.quarn_open_unit(1, 12) == 1, line(1)
        assert line(0) == "Quarn/12/40/42 Driver V3.2", line(0)
        assert line(1) == "Quarn-12 on LPT1", line(1)
        assert line(3).endswith(" samples/sec"), line(3)
        assert quarn.quarn_get_value() == 1234
        quarn.quarn_set_trigger(0, 0, 0, 0, 0, 0)
        assert quarn.quarn_set_interval(20000, 20) == 20000
        times = (ctypes.c_int32 * 20)()
        values = (i16 * 20)()
        assert quarn.quarn_get_times_and_values(times, values, 20) > 0
        assert list(values) == [1234] * 20, list(values)
        assert times[0] == 0 and times[19] > times[0]
        assert quarn.quarn_get_times_and_values(None, values, 20) == 0
        quarn.quarn_close_unit(1)
        assert line(1) == "Port not opened", line(1)
    print("quarn32 through ctypes: ok")


if __name__ == "__main__":
    main()
