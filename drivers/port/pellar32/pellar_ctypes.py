#!/usr/bin/env python3
"""The pellar32 driver called from another language: loads pellar32.so with
ctypes, reads its version and lines, finds no unit on a port where there is
none, and opens and reads a simulated unit on LPT1 that a simulation file
attaches.
Usage: pellar_ctypes.py BIN_DIR"""
import ctypes
import os
import sys
import tempfile


def main():
    bin_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        os.environ["TARVEL_HOME"] = work
        os.environ["XDG_RUNTIME_DIR"] = work
        sim = os.path.join(work, "run.sim")
        with open(sim, "w") as f:
            f.write("parallel LPT1 unit=pellar variant=6 a=320 b=-160\n")
        os.environ["TARVEL_SIM"] = sim
        pellar = ctypes.CDLL(os.path.join(bin_dir, "pellar32.so"))
        i16 = ctypes.c_int16
        pellar.pellar_get_driver_version.restype = ctypes.c_uint16
        pellar.pellar_open_unit.argtypes = [i16]
        pellar.pellar_open_unit.restype = i16
        pellar.pellar_get_unit_info.argtypes = [ctypes.c_char_p, i16, i16, i16]
        pellar.pellar_get_unit_info.restype = i16
        pellar.pellar_get_status.restype = i16
        pellar.pellar_set_unit.argtypes = [i16]
        pellar.pellar_set_unit.restype = i16
        pellar.pellar_get_four_values.argtypes = [ctypes.c_int32] * 5
        pellar.pellar_get_four_values.restype = i16
        pellar.pellar_close_unit.argtypes = [i16]
        pellar.pellar_get_single.argtypes = [ctypes.POINTER(i16)]
        pellar.pellar_get_single.restype = ctypes.c_int32
        pellar.pellar_get_product.restype = i16

        assert pellar.pellar_get_driver_version() == 0x457

        def line(n, port=1):
            text = ctypes.create_string_buffer(80)
            length = pellar.pellar_get_unit_info(text, 80, n, port)
            assert length == len(text.value), (length, text.value)
            return text.value.decode("latin-1")

        assert line(0) == "Pellar Driver V4.87", line(0)
        assert line(1, 7) == "Invalid port (7)", line(1, 7)
        assert pellar.pellar_set_unit(7) == 0
        assert pellar.pellar_open_unit(3) == 0
        assert pellar.pellar_get_status() == 1
        assert line(1, 3) == "LPT3 not found", line(1, 3)
        assert line(4, 3) == "PELLAR.sys V0.0", line(4, 3)
        assert pellar.pellar_get_four_values(1, 2, 3, 4, 5) == 0
        for name in ("pellar_test", "pellar_read_variant", "pellar_write_variant", "pellar_get_four_values",
                     "pellar_get_times_and_values", "pellar_get_single", "pellar_read_default_nvr"):
            getattr(pellar, name)
        pellar.pellar_close_unit(3)

        assert pellar.pellar_open_unit(1) == 1, line(1)
        assert pellar.pellar_get_product() == 200
        assert line(1) == "Pellar-50 V62 on LPT1", line(1)
        values = (i16 * 2)()
        assert pellar.pellar_get_single(values) == 1
        assert list(values) == [320, -160], list(values)
        pellar.pellar_close_unit(1)
        assert pellar.pellar_get_product() == 0
    print("pellar32 through ctypes: ok")


if __name__ == "__main__":
    main()
