#!/usr/bin/env python3
"""Reference log-densities of the multivariate generalized hyperbolic distribution.

With scale Sigma, location mu, skewness alpha, concentration omega and index lambda,
delta = (x - mu)' Sigma^-1 (x - mu), rho = alpha' Sigma^-1 alpha, nu = lambda - p/2:

  log f(x) = (nu/2) log((omega + delta) / (omega + rho))
             + log K_nu(sqrt((omega + delta)(omega + rho)))
             + (x - mu)' Sigma^-1 alpha - (p/2) log(2 pi) - (1/2) log|Sigma| - log K_lambda(omega)

evaluated in 50-digit arithmetic with mpmath (the last case, p = 60, takes a few seconds).  Writes gh_density.txt beside this script:
one block per case, lines "key value value ...", a block starting with "case NAME p n".
"""
import os
import mpmath as mp

mp.mp.dps = 50

CASES = [
    # name, mu, alpha, Sigma (row by row), omega, lambda, points (one per row)
    ("p1_nig", [0.3], [0.8], [[1.5]], 2.0, -0.5,
     [[-2.0], [0.0], [1.7], [5.0], [-40.0]]),
    ("p1_heavy", [-1.0], [-0.4], [[0.7]], 0.3, 2.5,
     [[-3.0], [-1.0], [0.25], [12.0]]),
    ("p2_skew", [1.0, -1.0], [0.5, -0.3], [[2.0, 0.6], [0.6, 1.0]], 1.2, 1.5,
     [[1.0, -1.0], [0.0, 0.0], [3.0, -2.5], [-4.0, 6.0], [30.0, 25.0]]),
    ("p3_neg_index", [0.0, 0.5, -0.5], [0.2, 0.0, -0.6],
     [[1.0, 0.2, 0.0], [0.2, 2.0, -0.3], [0.0, -0.3, 0.5]], 0.5, -2.0,
     [[0.0, 0.5, -0.5], [1.0, 1.0, 1.0], [-2.0, 3.0, 0.4], [10.0, -8.0, 6.0]]),
]

# p = 60 with a tiny concentration: at the location (delta = 0, rho = 0) the Bessel value
# K_{lambda - 30}(omega) is about 1e318, beyond the double range, while the log-density
# log K_30.5(1e-10) - 30 log(2 pi) - log K_0.5(1e-10) = 728.81... is an ordinary number.
P60 = 60
P60_MU = [0.05 * j - 1.0 for j in range(P60)]
CASES.append(
    ("p60_tiny_omega", P60_MU, [0.0] * P60,
     [[1.0 if r == c else 0.0 for c in range(P60)] for r in range(P60)], 1e-10, -0.5,
     [P60_MU,
      [m + (1e-4 if j == 0 else 0.0) for j, m in enumerate(P60_MU)],
      [m + (1.0 if j == 0 else 0.0) for j, m in enumerate(P60_MU)]]))

# Near the normal limit: large concentrations, where omega and the Bessel argument
# sqrt((omega + delta)(omega + rho)) agree in their leading digits and the density is
# carried by their difference (computed here at 100 digits, beyond the 30 lost to it).
# The last is a point an accelerated FA fit reached: omega = 5.6e29, lambda = -202.
CASES += [
    ("p2_large_omega", [1.0, -1.0], [0.5, -0.3], [[2.0, 0.6], [0.6, 1.0]], 1e7, 1.5,
     [[1.0, -1.0], [0.0, 0.0], [3.0, -2.5], [-4.0, 6.0], [30.0, 25.0]]),
    ("p2_past_switch", [0.2, 0.1], [-0.7, 0.4], [[0.5, -0.1], [-0.1, 0.8]], 2.5e6, -3.0,
     [[0.2, 0.1], [1.0, 2.0], [-3.0, 0.5]]),
    ("p2_huge_omega", [3.5, 70.0], [0.01, -0.02], [[0.1, 0.3], [0.3, 30.0]], 5.6e29, -202.0,
     [[3.5, 70.0], [2.0, 55.0], [5.0, 90.0], [1.6, 43.0]]),
]


def log_density(mu, alpha, Sigma, omega, lam, x):
    if omega > 1e6:
        with mp.workdps(100):
            return +log_density_at(mu, alpha, Sigma, omega, lam, x)
    return log_density_at(mu, alpha, Sigma, omega, lam, x)


def log_density_at(mu, alpha, Sigma, omega, lam, x):
    p = len(mu)
    S = mp.matrix(Sigma)
    Si = S ** -1
    d = mp.matrix([mp.mpf(x[j]) - mu[j] for j in range(p)])
    a = mp.matrix([mp.mpf(v) for v in alpha])
    delta = (d.T * Si * d)[0]
    rho = (a.T * Si * a)[0]
    t = (d.T * Si * a)[0]
    nu = mp.mpf(lam) - mp.mpf(p) / 2
    om = mp.mpf(omega)
    return (nu / 2 * mp.log((om + delta) / (om + rho))
            + mp.log(mp.besselk(nu, mp.sqrt((om + delta) * (om + rho))))
            + t - mp.mpf(p) / 2 * mp.log(2 * mp.pi) - mp.log(mp.det(S)) / 2
            - mp.log(mp.besselk(lam, om)))


def fmt(values):
    return " ".join(mp.nstr(mp.mpf(v), 20, min_fixed=-1, max_fixed=-1) for v in values)


def main():
    out = []
    for name, mu, alpha, Sigma, omega, lam, points in CASES:
        p = len(mu)
        out.append("case %s %d %d" % (name, p, len(points)))
        out.append("mu " + fmt(mu))
        out.append("alpha " + fmt(alpha))
        out.append("sigma " + fmt([Sigma[r][c] for c in range(p) for r in range(p)]))
        out.append("pair " + fmt([omega, lam]))
        out.append("x " + fmt([v for pt in points for v in pt]))
        out.append("logf " + fmt([log_density(mu, alpha, Sigma, omega, lam, pt) for pt in points]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gh_density.txt")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
