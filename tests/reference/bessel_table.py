#!/usr/bin/env python3
"""Reference values of K_nu(x) and e^x K_nu(x) at 40 significant digits (mpmath).

Writes bessel_table.csv next to this script: one row per (nu, x) with columns
  nu, x        the order and the argument, as exact decimal images of doubles;
  scaled       e^x K_nu(x), 25 significant digits, decimal exponent form;
  plain        K_nu(x), the same.
Values beyond the double range are written as they are (e.g. 3.99e+5281), so a
reader can tell overflow and underflow from normal values.

Every value is the integral K_nu(x) = int_0^inf exp(-x cosh t) cosh(nu t) dt by
quadrature at 45 digits (the integrand is positive: no cancellation), checked to 36
digits against mpmath's besselk at 40 digits and up (raised until two precisions
agree) for orders up to 500, and against the quadrature at 60 digits on a finer
subdivision for larger orders and where besselk finds no value (large non-integer
orders at large arguments).

Besides a grid of orders 0..500 (integers, half-integers and other non-integers) and
arguments 1e-8..1e4, and a few orders from 1000 to 1e5, the table holds rows next to
the edges of the double range: for a few orders, arguments 1e-9 (relative) either
side of the points where the plain value crosses the smallest normal double and where
the scaled and the plain value cross the largest double, and rows at x = DBL_MIN.

Run: python3 tests/reference/bessel_table.py   (a few minutes on 8 cores)
"""
import os
import sys
from multiprocessing import Pool

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "bessel_table.csv")

DBL_MIN = 2.2250738585072014e-308
DBL_MAX = 1.7976931348623157e308

ORDERS = [0.0, 1e-6, 0.1, 0.25, 0.5, 0.75, 1.0, 1.3, 1.5, 2.0, 2.5, 3.0, 4.7, 5.0,
          7.5, 10.0, 15.25, 20.0, 33.5, 50.0, 73.3, 100.0, 150.5, 200.0, 250.75,
          300.0, 400.5, 499.5, 500.0]
# log-spaced 1e-8 .. 1e4, four points a decade, and the points around x = 2
# (where the method changes) and the e^-x underflow region of the plain form
ARGUMENTS = sorted(set([float(mp.mpf(10) ** (mp.mpf(k) / 4)) for k in range(-32, 17)]
                       + [1.9999999, 2.0, 2.0000001, 704.0, 708.5, 745.0, 760.0]))
# orders above 1000 (where values are first screened by the large-order expansion) at
# arguments x = nu z
LARGE_ORDERS = [1000.5, 2345.25, 1e4, 1e5]
LARGE_ORDER_RATIOS = [1e-3, 0.3, 0.6627, 1.0, 3.0]
EDGE_ORDERS = [0.0, 2.5, 10.0, 100.0, 333.3, 500.0] + LARGE_ORDERS
DBL_MIN_ORDERS = [0.0, 0.25, 0.5, 1.0, 1.5]


def k_series(nu, x):
    """mpmath's K_nu(x) at 40 digits, raised by 30 digits until two successive
    precisions agree to 38 digits (its expansions lose digits to cancellation at
    large order and argument); None where it finds no value up to 220 digits."""
    dps = 40
    try:
        with mp.workdps(dps):
            prev = mp.besselk(mp.mpf(nu), mp.mpf(x))
        while dps < 220:
            dps += 30
            with mp.workdps(dps):
                cur = mp.besselk(mp.mpf(nu), mp.mpf(x))
                if abs(cur - prev) <= mp.mpf(10) ** -38 * abs(cur):
                    return cur
            prev = cur
    except ValueError:
        pass
    return None


def k_integral(nu, x, dps=45, pieces=1):
    """K_nu(x) = int_0^inf exp(phi(t)) (1 + e^(-2 nu t)) / 2 dt, phi(t) = nu t - x cosh t,
    by tanh-sinh quadrature over pieces no wider than the local width of the integrand
    around its peak at t = asinh(nu / x) (divided by `pieces`), down to a relative
    size of 1e-110."""
    with mp.workdps(dps):
        nu = mp.mpf(nu)
        x = mp.mpf(x)

        def phi(t):
            return nu * t - x * mp.cosh(t)

        peak = mp.asinh(nu / x)
        top = phi(peak)
        drop = top - 110 * mp.log(10)

        def width(t):
            return min(mp.mpf(1), 1 / mp.sqrt(x * mp.cosh(t))) / pieces

        lo = peak
        while lo > 0 and phi(lo) > drop:
            lo = max(mp.mpf(0), lo - width(lo))
        pts = [lo]
        while phi(pts[-1]) > drop or pts[-1] <= peak:
            pts.append(pts[-1] + width(pts[-1]))
        v = mp.quad(lambda t: mp.exp(phi(t) - top) * (1 + mp.exp(-2 * nu * t)) / 2, pts)
        return v * mp.exp(top)


def row(args):
    """The table row at (nu, x).  The check is mpmath's besselk up to order 500; above
    it (where besselk's expansions can agree across precisions on a wrong value), or
    where besselk gives no value, the integral again at 60 digits on pieces of a third
    of the width."""
    nu, x = args
    k = k_integral(nu, x)
    check = series = k_series(nu, x) if nu <= 500 else None
    if series is None:
        check = k_integral(nu, x, dps=60, pieces=3)
    with mp.workdps(60):
        if abs(k - check) > mp.mpf(10) ** -36 * abs(k):
            raise RuntimeError("values disagree at nu=%r x=%r" % (nu, x))
        scaled = k * mp.exp(mp.mpf(x))
        return (nu, x, mp.nstr(scaled, 25, min_fixed=1, max_fixed=0),
                mp.nstr(k, 25, min_fixed=1, max_fixed=0), series is None)


def log_k_leading(nu, x):
    """Leading term of the uniform large-order expansion of log K_nu(x) (a first guess)."""
    z = x / nu
    t = mp.sqrt(1 + z * z)
    return mp.log(mp.pi / (2 * nu)) / 2 - mp.log(t) / 2 - nu * (t + mp.log(z / (1 + t)))


def crossing(args):
    """x with K_nu(x) (times e^x when scaled) = target: a root in log x on the quadrature
    value, started for orders from 50 up at the root of the leading term."""
    nu, target, scaled, guess = args
    with mp.workdps(40):
        lt = mp.log(mp.mpf(target))
        nu = mp.mpf(nu)

        def f(lk):
            return lambda lx: lk(mp.exp(lx)) + (mp.exp(lx) if scaled else 0) - lt

        lx = mp.log(guess)
        if nu >= 50:
            lx = mp.findroot(f(lambda x: log_k_leading(nu, x)), lx)
        lx = mp.findroot(f(lambda x: mp.log(k_integral(nu, x, dps=40))), lx)
        return float(mp.exp(lx))


def edge_points(pool):
    """Arguments 1e-9 (relative) either side of the edges of the double range, for the
    orders of EDGE_ORDERS, and x = DBL_MIN."""
    searches = []
    for nu in EDGE_ORDERS:
        # plain value reaches DBL_MIN at large x: x + log x / 2 ~ 708 for small orders,
        # K_nu(x) ~ 1 near x = 0.66 nu for large ones
        searches.append((nu, DBL_MIN, False, max(705.0, 0.9 * nu)))
        if nu > 1.0:
            # K_nu(x) ~ Gamma(nu) 2^(nu-1) x^-nu reaches DBL_MAX at small x
            with mp.workdps(40):
                guess = float(mp.exp((mp.loggamma(nu) + (nu - 1) * mp.log(2)
                                      - mp.log(DBL_MAX)) / nu))
            searches += [(nu, DBL_MAX, False, guess), (nu, DBL_MAX, True, guess)]
    pts = []
    for nu, e in zip([s[0] for s in searches], pool.map(crossing, searches)):
        pts += [(nu, e * (1 - 1e-9)), (nu, e * (1 + 1e-9))]
    pts += [(nu, DBL_MIN) for nu in DBL_MIN_ORDERS]
    return pts


def main():
    with Pool(min(8, os.cpu_count() or 1)) as pool:
        points = [(nu, x) for nu in ORDERS for x in ARGUMENTS]
        points += [(nu, nu * z) for nu in LARGE_ORDERS for z in LARGE_ORDER_RATIOS]
        points += edge_points(pool)
        rows = pool.map(row, points, chunksize=4)
    with open(OUT, "w") as f:
        f.write("nu,x,scaled,plain\n")
        for nu, x, s, p, _ in rows:
            f.write("%r,%r,%s,%s\n" % (nu, x, s, p))
    by_integral = [(r[0], r[1]) for r in rows if r[4] and r[0] <= 500]
    sys.stderr.write("%d rows written to %s; orders up to 500 checked by the finer "
                     "quadrature: %r\n" % (len(rows), OUT, by_integral))


if __name__ == "__main__":
    main()
