"""Threads: bytes independent of the thread count and of the network kernel,
and the interpreter lock released while the codec works."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import quven
from conftest import other_thread_ran_during, volume

SAMPLES = volume((6, 70, 40), np.uint16, 0, 3000)
TILING = {"slab": 2, "stripe": 16}


@pytest.fixture(scope="module")
def reference():
    return quven.encode(SAMPLES, threads=1, **TILING)


@pytest.mark.parametrize("threads", [None, 0, 1, 2, 8])
def test_thread_count_does_not_change_the_bytes(reference, threads):
    assert quven.encode(SAMPLES, threads=threads, **TILING) == reference
    assert np.array_equal(quven.decode(reference, threads=threads), SAMPLES)


def test_scalar_kernel_gives_the_same_bytes(reference, caller_models):
    # The kernel is chosen when a model file is parsed, so a fresh process
    # parses the built-in pair under QUVEN_KERNEL=scalar.
    code = (
        "import sys, numpy as np, quven\n"
        "data = sys.stdin.buffer.read()\n"
        "samples = quven.decode(data)\n"
        "sys.stdout.buffer.write(quven.encode(samples, threads=1, slab=2, stripe=16))\n"
    )
    environment = dict(os.environ, QUVEN_KERNEL="scalar")
    result = subprocess.run([sys.executable, "-c", code], input=reference, capture_output=True, env=environment)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == reference


def test_concurrent_calls_give_the_same_results(reference):
    results = [None] * 6

    def work(i):
        container = quven.encode(SAMPLES, **TILING)
        results[i] = (container, quven.decode(container))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for container, decoded in results:
        assert container == reference
        assert np.array_equal(decoded, SAMPLES)


LARGE = volume((8, 256, 256), np.uint16, 0, 4000)


@pytest.fixture(scope="module")
def large_container():
    return quven.encode(LARGE)


@pytest.mark.parametrize("call", ["encode", "decode"])
def test_lock_is_released_during_the_work(call, large_container):
    """A second thread runs while the first is inside the call. With the
    switch interval far above the call's duration, the interpreter never
    takes the lock from a thread that holds it: the waiting thread can only
    run if the call itself releases the lock."""
    # One tile thread leaves a core for the observer on small machines.
    work = {
        "encode": lambda: quven.encode(LARGE, threads=1),
        "decode": lambda: quven.decode(large_container, threads=1),
    }[call]
    assert other_thread_ran_during(work)


def test_info_keeps_the_lock(large_container):
    # The same construction shows that info() does not release the lock.
    def work():
        for _ in range(200):
            quven.info(large_container)

    assert not other_thread_ran_during(work)
