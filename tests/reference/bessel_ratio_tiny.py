#!/usr/bin/env python3
"""K_{|nu+1|}(x) / K_{|nu|}(x) at 40 digits (mpmath) for large orders at arguments below
the quadrature region of the Bessel triple, where both values overflow a double.
Printed as `nu, x, ratio` with the ratio to 25 significant digits; the values are
copied into tests/cpp/test_bessel_triple.cpp (BesselTriple.RatioBeyondTheDoubleRange).

Run: python3 tests/reference/bessel_ratio_tiny.py
"""
import mpmath as mp

mp.mp.dps = 40
CASES = [(-42.2802, 4.9e-9), (-35.7, 1e-12), (40.5, 1e-9), (-60.25, 3e-10)]

for nu, x in CASES:
    # the double images of the arguments, as the test passes them
    n, a = mp.mpf(nu), mp.mpf(x)
    r = mp.besselk(abs(n + 1), a) / mp.besselk(abs(n), a)
    print(f"{nu!r}, {x!r}, {mp.nstr(r, 25)}")
