#!/usr/bin/env python3
"""log K_nu(x) and log(K_{|nu+1|}(x) / K_{|nu|}(x)) at orders from 1000 up to 2^30, where
the values lie far outside the double range, at 40 digits.

Every value of K is the integral K_nu(x) = int_0^inf exp(-x cosh t) cosh(nu t) dt by
tanh-sinh quadrature around its peak (k_integral of bessel_table.py) at 60 digits,
checked against the same quadrature at 80 digits on pieces of a third of the width.
Printed as C++ initialiser rows `{nu, x, log K}` and `{nu, x, log ratio}` with 25
significant digits; the rows are copied into tests/cpp/test_bessel.cpp
(LargeOrder.LogarithmAndRatioAgainstQuadrature).

Run: python3 tests/reference/bessel_large_order.py   (about a minute)
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bessel_table import k_integral  # noqa: E402

LOG_K = [(1000.0001, 1e-300), (1234.5, 1e7), (533491.3, 2.7), (500000.25, 1.0),
         (500000.0, 300000.0), (2.0**29 + 0.5, 1e8), (2.0**30, 1000.0)]
RATIO = [(1000.5, 0.001), (-1001.25, 3.0), (533491.3, 2.7), (-500000.0, 1.0),
         (1500.0, 1e-200), (1200.5, 5000.0), (2.0**29 + 0.5, 1e8), (-(2.0**30), 1e12)]


def log_k(nu, x):
    nu = abs(nu)
    a = k_integral(nu, x, dps=60)
    b = k_integral(nu, x, dps=80, pieces=3)
    with mp.workdps(80):
        if abs(a - b) > mp.mpf(10) ** -45 * abs(b):
            raise RuntimeError("quadratures disagree at nu=%r x=%r" % (nu, x))
        return mp.log(b)


with mp.workdps(60):
    print("// log K_nu(x)")
    for nu, x in LOG_K:
        print("{%r, %r, %s}," % (nu, x, mp.nstr(log_k(nu, x), 25)))
    print("// log(K_|nu+1|(x) / K_|nu|(x))")
    for nu, x in RATIO:
        r = log_k(nu + 1.0, x) - log_k(nu, x)
        print("{%r, %r, %s}," % (nu, x, mp.nstr(r, 25)))
