"""Peak resident memory of one encode and decode, in a process of its own.

    python bench/peak_memory.py CODEC VOLUME.npy

Prints the growth of the resident set above what the process held with the
volume loaded and the codec warmed up, in bytes. The kernel's high-water
mark is reset first (writing 5 to /proc/self/clear_refs), so the imports and
the loading do not count. Prints nothing and exits 1 where that reset is not
available.
"""

import sys

import numpy as np

import contenders


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def main(argv):
    name, path = argv
    codec = contenders.by_name(name)
    volume = np.load(path)
    source, _ = contenders.to_unsigned(volume) if codec.unsigned else (volume, 0)
    threads = None if codec.threaded else 1
    # Loads the codec's library and quven's built-in models before the baseline.
    codec.decode(codec.encode(source[:1, :8, :8], threads), source[:1, :8, :8], threads)
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        return 1
    baseline = status_kib("VmRSS")
    codec.decode(codec.encode(source, threads), source, threads)
    print((status_kib("VmHWM") - baseline) * 1024)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
