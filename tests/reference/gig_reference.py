#!/usr/bin/env python3
"""Reference values for the GIG machinery, at 40 significant digits (mpmath).

Writes gig_reference.txt next to this script.  Every input is a double; mpmath works
on its exact binary value.  Lines are "<section> <inputs...> <values...>":

  deriv  nu x  dlogK f L         d log K_nu(x) / d nu (mpmath.diff of log besselk); f = 1
                                 when the scaled K_nu(x) is a normal double; L = log K_nu(x)
  asym   x nu terms  formula  logK
                                 the large-order expansion evaluated exactly, and the true
                                 log K_nu(x) it approximates
  gig    nu a b  EW E1W ElogW f L
                                 moments of GIG(nu, a, b), f = 1 when the scaled
                                 K_nu(s) and K_{nu+1}(s) are normal doubles (else a double
                                 kernel gives 0.0 for them and the ratio is 0/0),
                                 L = log K_nu(s):
                                 s = sqrt(ab), R = K_{nu+1}(s) / K_nu(s), t = sqrt(b/a),
                                 EW = R t, E1W = R / t - 2 nu / b, ElogW = log t + dlogK(nu, s)
  gigabs nu a b  EW E1W ElogW    the same (without f) with s = sqrt|ab|, t = sqrt|b/a| (b may be negative)
  pair   omega lambda m1 m2 m3  omega' lambda'
                                 one (omega, lambda) update: lambda' = lambda m3 / dlogK(lambda,
                                 omega) (0 when m3 = 0), R1 = K_{l'+1}(w)/K_{l'}(w),
                                 R2 = K_{1-l'}(w)/K_{-l'}(w), N = R1 + R2 - (m1 + m2),
                                 D = R1^2 - (2l'+1)/w R1 - 1 + R2^2 - (1-2l')/w R2 - 1,
                                 omega' = w - N/D if that is positive, else w.
Regenerate with: python3 tests/reference/gig_reference.py
"""
import os

import mpmath as mp

mp.mp.dps = 40


def dlogk(nu, x):
    nu, x = mp.mpf(nu), mp.mpf(x)
    return mp.diff(lambda v: mp.log(mp.besselk(v, x)), nu)


def asym_formula(x, nu, terms):
    x, nu = mp.mpf(x), mp.mpf(nu)
    z = x / nu
    s = mp.sqrt(z * z + 1)
    eta = mp.log(z / (s + 1)) + s
    t = 1 / s
    u = [
        (3 * t - 5 * t**3) / 24,
        (81 * t**2 - 462 * t**4 + 385 * t**6) / 1152,
        (30375 * t**3 - 369603 * t**5 + 765765 * t**7 - 425425 * t**9) / 414720,
        (4465125 * t**4 - 94121676 * t**6 + 349922430 * t**8 - 446185740 * t**10
         + 185910725 * t**12) / 39813120,
    ]
    corr = mp.mpf(0)
    if 1 <= terms <= 4:
        corr = sum((-1) ** (k + 1) * u[k] / nu ** (k + 1) for k in range(terms))
    return mp.log(1 + corr) - nu * eta - mp.log(s) / 2 + mp.log(mp.pi / (2 * nu)) / 2


def moments(nu, a, b, absolute=False):
    nu, a, b = mp.mpf(nu), mp.mpf(a), mp.mpf(b)
    s = mp.sqrt(abs(a * b)) if absolute else mp.sqrt(a * b)
    t = mp.sqrt(abs(b / a)) if absolute else mp.sqrt(b / a)
    R = mp.besselk(nu + 1, s) / mp.besselk(nu, s)
    return R * t, R / t - 2 * nu / b, mp.log(t) + dlogk(nu, s)


def pair_step(omega, lam, m1, m2, m3):
    w, lam, m1, m2, m3 = (mp.mpf(v) for v in (omega, lam, m1, m2, m3))
    lam = mp.mpf(0) if m3 == 0 else lam * m3 / dlogk(lam, w)
    R1 = mp.besselk(lam + 1, w) / mp.besselk(lam, w)
    R2 = mp.besselk(1 - lam, w) / mp.besselk(-lam, w)
    N = (R1 + R2) - (m1 + m2)
    D = (R1 * R1 - (2 * lam + 1) / w * R1 - 1) + (R2 * R2 - (1 - 2 * lam) / w * R2 - 1)
    new = w - N / D
    return (new if new > 0 else w), lam


DERIV = [  # (nu, x)
    (0.3, 1.0), (2.5, 0.1), (-1.7, 3.0), (10.0, 20.0), (-4.0, 0.5), (0.7, 50.0),
    (30.0, 2.0), (1e-06, 1.0), (1e-04, 2.0), (-0.5, 0.8), (5.0, 1e-3),
    # plain K overflows (large order, small argument) or underflows (large argument):
    # the plain-form derivative runs on the asymptotic expansion there
    (200.0, 0.01), (-200.0, 0.01), (160.0, 1.0), (2.5, 948.0), (-3.0, 894.0),
]

ASYM = [  # (x, nu)
    (0.01, 200.0), (1.0, 50.0), (10.0, 30.0), (100.0, 80.0), (5.0, 500.0), (0.5, 20.0),
    (948.0, 2.5),
]

GIG = [  # (nu, a, b)
    (1.3, 2.0, 3.0), (-0.5, 1.5, 0.7), (-2.2, 0.8, 5.0), (0.25, 10.0, 0.01), (4.0, 0.05, 20.0),
    (-7.5, 3.0, 3.0), (0.0, 1.0, 1.0), (0.5, 2.0, 0.5), (12.0, 0.3, 40.0),
    # plain K_nu(s) underflows: E[log W] through the expansion, ratios still finite
    (2.5, 2.0, 450000.0), (-3.0, 1.0, 800000.0),
    # plain and scaled K_nu(s) overflow (s = 1): E[log W] through the expansion, the
    # ratios are 0/0
    (160.0, 0.5, 2.0), (-160.0, 0.5, 2.0),
]

GIGABS = [  # (nu, a, b): negative b * a, as an indefinite scale can produce
    (0.8, 2.0, -3.0), (-1.4, 0.5, -6.0), (0.5, 2.0, 0.5),
]

PAIR = [  # (omega, lambda, m1, m2, m3)
    (1.5, -0.8, 1.2, 1.9, -0.3),
    (0.7, 2.0, 2.5, 0.9, 0.4),
    (3.0, 0.6, 0.9, 1.4, 0.05),
    (2.0, 1.3, 0.8, 1.6, 0.0),  # m3 = 0: lambda' = 0, both ratios K_1 / K_0
    (0.5, 1.0, 5.0, 5.0, 0.5),  # the Newton result is negative: omega stays
    (0.01, 200.0, 40000.0, 0.0, 10.6),  # plain K overflows: expansion for all three
]


LARGEST = mp.mpf(1.7976931348623157e308)
TINY = mp.mpf(2.2250738585072014e-308)


def g(v):
    return mp.nstr(v, 20, min_fixed=1, max_fixed=0) if mp.isfinite(v) else "nan"


def main():
    lines = []
    for nu, x in DERIV:
        scaled = mp.exp(mp.mpf(x)) * mp.besselk(nu, x)
        finite = int(scaled < LARGEST and scaled > TINY)
        logk = mp.log(mp.besselk(nu, x))
        lines.append(f"deriv {nu!r} {x!r} {g(dlogk(nu, x))} {finite} {g(logk)}")
    for x, nu in ASYM:
        true = mp.log(mp.besselk(nu, x))
        for terms in (0, 1, 2, 3, 4):
            lines.append(f"asym {x!r} {nu!r} {terms} {g(asym_formula(x, nu, terms))} {g(true)}")
    for nu, a, b in GIG:
        ew, e1w, elogw = moments(nu, a, b)
        s = mp.sqrt(mp.mpf(a) * mp.mpf(b))
        scaled = [mp.exp(s) * mp.besselk(v, s) for v in (nu, nu + 1)]
        finite = int(all(v < LARGEST and v > TINY for v in scaled))
        logk = mp.log(mp.besselk(nu, s))
        lines.append(f"gig {nu!r} {a!r} {b!r} {g(ew)} {g(e1w)} {g(elogw)} {finite} {g(logk)}")
    for nu, a, b in GIGABS:
        ew, e1w, elogw = moments(nu, a, b, absolute=True)
        lines.append(f"gigabs {nu!r} {a!r} {b!r} {g(ew)} {g(e1w)} {g(elogw)}")
    for row in PAIR:
        w, lam = pair_step(*row)
        lines.append("pair " + " ".join(repr(v) for v in row) + f" {g(w)} {g(lam)}")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gig_reference.txt")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
