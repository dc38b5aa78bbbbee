#!/usr/bin/env python3
"""Reference values of the Bessel triple at 40 significant digits (mpmath).

Writes bessel_triple.csv next to this script: one row per (nu, x) with columns
  nu, x    the order and the argument, as exact decimal images of doubles;
  logk     log(e^x K_nu(x));
  ratio    K_{nu+1}(x) / K_nu(x)  (K_{nu+1} = K_{|nu+1|});
  dlog     d log K_nu(x) / d nu;
each to 25 significant digits.

Every value comes from integrals of the form
  I_f = int_0^inf exp(phi(t)) f(t) dt,  phi(t) = |nu| t - x (cosh t - 1),
by tanh-sinh quadrature at 45 digits over pieces no wider than the local width of the
integrand around its peak, down to a relative size of 1e-50 (the integrands are
positive: no cancellation):
  e^x K_nu(x)     = I_f with f = (1 + e^(-2|nu| t)) / 2,
  e^x K_{nu+1}(x) = the same with |nu + 1| for |nu|,
  d/dnu log K_nu  = sign(nu) I_g / I_f with g = t (1 - e^(-2|nu| t)) / 2.
Each value is checked to 34 digits against the same quadrature at 55 digits on pieces
of half the width, and, for |nu| <= 60 and x <= 1e4, against mpmath's besselk
(for K and the ratio) and the central difference of log besselk at 60 digits with step
1e-25 (for the derivative; besselk at 60 digits agrees with the integral there).

Grid: orders 0, +-1e-6 .. +-64 (integers, half-integers and other non-integers),
arguments 1e-8 .. 1e5 at four points a decade, and the corners of the region where the
quadrature is used (x = 1e-8 and 1e5 exactly, |nu| = 64) with points just outside it.

Run: python3 tests/reference/bessel_triple.py   (about ten minutes on 12 cores)
"""
import os
from multiprocessing import Pool

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "bessel_triple.csv")

POSITIVE = [1e-6, 0.1, 0.25, 0.5, 0.75, 1.0, 1.3, 1.5, 2.0, 2.5, 3.0, 4.7, 5.5, 7.5,
            10.0, 15.25, 20.0, 33.5, 50.0, 60.0, 64.0]
ORDERS = sorted([0.0] + POSITIVE + [-v for v in POSITIVE])
ARGUMENTS = sorted(set([float(mp.mpf(10) ** (mp.mpf(k) / 4)) for k in range(-32, 21)]
                       + [1e-8, 1e5]))
# corners: the edges of the region and points just outside it
CORNERS = ([(nu, x) for nu in (-64.0, -60.0, 0.0, 0.5, 60.0, 64.0)
            for x in (1e-8, 1.0000000000000002e-08, 99999.99999999999, 1e5)]
           + [(nu, x) for nu in (-64.0, 0.0, 64.0) for x in (9.999999999999999e-09, 100000.00000000001)]
           + [(nu, 1.0) for nu in (-64.00000000000001, 64.00000000000001, -70.0, 70.0)])


def integral(mu, x, weight, dps, pieces):
    """int_0^inf exp(mu t - x (cosh t - 1) - top) weight(t) dt and the shift top."""
    with mp.workdps(dps):
        mu = mp.mpf(mu)
        x = mp.mpf(x)

        def phi(t):
            return mu * t - x * (mp.cosh(t) - 1)

        peak = mp.asinh(mu / x)
        top = phi(peak)
        drop = top - 50 * mp.log(10)

        def width(t):
            return min(mp.mpf(1), 1 / mp.sqrt(x * mp.cosh(t))) / pieces

        lo = peak
        while lo > 0 and phi(lo) > drop:
            lo = max(mp.mpf(0), lo - width(lo))
        pts = [lo]
        while phi(pts[-1]) > drop or pts[-1] <= peak:
            pts.append(pts[-1] + width(pts[-1]))
        v = mp.quad(lambda t: mp.exp(phi(t) - top) * weight(t), pts)
        return v, top


def triple(nu, x, dps, pieces):
    with mp.workdps(dps):
        n = abs(mp.mpf(nu))
        n1 = abs(mp.mpf(nu) + 1)
        f = lambda m: (lambda t: (1 + mp.exp(-2 * m * t)) / 2)
        g = lambda t: t * (1 - mp.exp(-2 * n * t)) / 2
        a, ta = integral(n, x, f(n), dps, pieces)
        b, tb = integral(n1, x, f(n1), dps, pieces)
        d, td = integral(n, x, g, dps, pieces)
        logk = mp.log(a) + ta
        ratio = b / a * mp.exp(tb - ta)
        sign = -1 if nu < 0 else 1
        dlog = sign * d / a * mp.exp(td - ta)
        return logk, ratio, dlog


def close(u, v, digits):
    return abs(u - v) <= mp.mpf(10) ** -digits * max(abs(v), mp.mpf(1e-30))


def row(args):
    nu, x = args
    logk, ratio, dlog = triple(nu, x, 45, 1)
    check = triple(nu, x, 55, 2)
    with mp.workdps(70):
        for u, v, name in zip((logk, ratio, dlog), check, ("logk", "ratio", "dlog")):
            if not close(u, v, 34) and abs(u - v) > mp.mpf(10) ** -40:
                raise RuntimeError("%s disagrees at nu=%r x=%r" % (name, nu, x))
    if abs(nu) <= 60 and x <= 1e4:
        with mp.workdps(60):
            v, X = mp.mpf(nu), mp.mpf(x)
            k0 = mp.besselk(v, X)
            k1 = mp.besselk(v + 1, X)
            h = mp.mpf(10) ** -25
            d = (mp.log(mp.besselk(v + h, X)) - mp.log(mp.besselk(v - h, X))) / (2 * h)
            ok = (close(mp.log(k0) + X, logk, 30) and close(k1 / k0, ratio, 30)
                  and (close(d, dlog, 30) or abs(d - dlog) < mp.mpf(10) ** -30))
            if not ok:
                raise RuntimeError("besselk disagrees at nu=%r x=%r" % (nu, x))
    with mp.workdps(50):
        return (nu, x, mp.nstr(logk, 25, min_fixed=-5, max_fixed=6),
                mp.nstr(ratio, 25, min_fixed=-5, max_fixed=6),
                mp.nstr(dlog, 25, min_fixed=-5, max_fixed=6))


def main():
    points = [(nu, x) for nu in ORDERS for x in ARGUMENTS] + CORNERS
    with Pool(min(12, os.cpu_count() or 1)) as pool:
        rows = pool.map(row, points, chunksize=4)
    with open(OUT, "w") as f:
        f.write("nu,x,logk,ratio,dlog\n")
        for r in rows:
            f.write("%r,%r,%s,%s,%s\n" % r)


if __name__ == "__main__":
    main()
