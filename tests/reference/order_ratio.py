#!/usr/bin/env python3
"""Reference values, at 30 significant digits (mpmath), for the (omega, lambda) update
at indices within rounding of 0.

Writes order_ratio.txt next to this script.  Every input is a double; mpmath works on
its exact binary value.  Lines are "<section> <inputs...> <values...>":

  ratio  lambda x  c          c = (d log K_lambda(x) / d lambda) / lambda, the even
                              function whose value at 0 is d^2 log K_lambda(x) / d lambda^2
                              (mpmath.diff of log besselk; at |lambda| < 1e-60 the second
                              derivative at 0, equal to c there to far below 1e-30)
  pair   omega lambda m1 m2 m3  omega' lambda'
                              one (omega, lambda) update with the index step written
                              lambda' = m3 / c(lambda, omega) (0 when m3 = 0), then
                              R1 = K_{l'+1}(w)/K_{l'}(w), R2 = K_{1-l'}(w)/K_{-l'}(w),
                              N = R1 + R2 - (m1 + m2),
                              D = R1^2 - (2l'+1)/w R1 - 1 + R2^2 - (1-2l')/w R2 - 1,
                              omega' = w - N/D if that is a positive normal double, else w.
Regenerate with: python3 tests/reference/order_ratio.py
"""
import os

import mpmath as mp

mp.mp.dps = 50


def c(lam, x):
    lam = mp.mpf(lam)
    x = mp.mpf(x)
    f = lambda nu: mp.log(mp.besselk(nu, x))
    if abs(lam) < mp.mpf("1e-60"):
        return mp.diff(f, 0, 2)
    return mp.diff(f, lam) / lam


def pair(omega, lam, m1, m2, m3):
    w = mp.mpf(omega)
    l = mp.mpf(0) if m3 == 0 else mp.mpf(m3) / c(lam, omega)
    k = lambda nu: mp.besselk(nu, w)
    R1 = k(l + 1) / k(l)
    R2 = k(1 - l) / k(-l)
    N = R1 + R2 - (mp.mpf(m1) + mp.mpf(m2))
    D = (R1 * R1 - (2 * l + 1) / w * R1 - 1) + (R2 * R2 - (1 - 2 * l) / w * R2 - 1)
    wn = w - N / D
    if not (wn >= mp.mpf(2) ** -1022):
        wn = w
    return wn, l


def main():
    out = []
    xs = ["2.2250738585072014e-308", "1e-300", "1e-10", "0.001", "0.5", "1.0", "3.7", "10.0",
          "1000.0", "1e6"]
    lams = ["0.0", "1e-300", "-1e-300", "1e-8", "-1e-8", "1e-5", "-3e-4", "9.9e-4"]
    for x in xs:
        for lam in lams:
            out.append("ratio %s %s %s" % (lam, x, mp.nstr(c(float(lam), float(x)), 30)))
    cases = [
        (1.0, 0.0, 1.2, 1.1, -0.05),
        (1.0, 1e-8, 1.2, 1.1, -0.05),
        (1.0, 1e-300, 1.2, 1.1, -0.05),
        (0.5, -1e-8, 1.5, 2.8, 0.3),
        (2.0, 0.0, 1.05, 1.1, 0.02),
        (25.0, 1e-300, 1.01, 1.02, -0.001),
    ]
    for omega, lam, m1, m2, m3 in cases:
        wn, ln = pair(omega, lam, m1, m2, m3)
        out.append("pair %r %r %r %r %r %s %s" % (omega, lam, m1, m2, m3, mp.nstr(wn, 30),
                                                  mp.nstr(ln, 30)))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "order_ratio.txt")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
