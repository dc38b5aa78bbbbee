#!/usr/bin/env python3
"""Reference log-densities of multiple-scaled GH components, at 40 digits (mpmath).

A component rotates the observation, y = Gamma x (Gamma column-major, orthogonal), and
gives every rotated coordinate y_j a univariate generalized hyperbolic law with
concentration omega_j, index lambda_j, location mu_j, skewness alpha_j and scale phi_j:

  log f_j(y) = ((lambda - 1/2) / 2) log((omega + d^2/phi) / (omega + alpha^2/phi))
               + log K_{lambda - 1/2}( sqrt((omega + d^2/phi)(omega + alpha^2/phi)) )
               + d alpha / phi - log(phi) / 2 - log(2 pi) / 2 - log K_lambda(omega),

d = y - mu_j.  The component log-density is the sum over j.  The script checks for
every one-dimensional law in the table that exp(log f) integrates to 1 over the real
line (mpmath.quad) and stops if not.  Every input is a double; mpmath works on its exact
binary value.

Lines of ms_density.txt: "case p n" then the parameters and observations, all on one
line in this order: Gamma (p*p, column-major), mu (p), alpha (p), phi (p),
pairs (2p: omega_0 lambda_0 omega_1 ...), x (n*p, column-major as R holds it), then the
n reference log-densities.
Regenerate with: python3 tests/reference/ms_density.py
"""
import os

import mpmath as mp

mp.mp.dps = 40


def log_uni(y, mu, alpha, phi, omega, lam):
    y, mu, alpha, phi, omega, lam = map(mp.mpf, (y, mu, alpha, phi, omega, lam))
    d = y - mu
    b = omega + d * d / phi
    A = omega + alpha * alpha / phi
    return ((lam - mp.mpf(1) / 2) / 2 * mp.log(b / A)
            + mp.log(mp.besselk(lam - mp.mpf(1) / 2, mp.sqrt(b * A)))
            + d * alpha / phi - mp.log(phi) / 2 - mp.log(2 * mp.pi) / 2
            - mp.log(mp.besselk(lam, omega)))


def check_normalised(mu, alpha, phi, omega, lam):
    tot = mp.quad(lambda y: mp.exp(log_uni(y, mu, alpha, phi, omega, lam)),
                  [-mp.inf, mu - 10, mu, mu + 10, mp.inf])
    if abs(tot - 1) > mp.mpf(10) ** -12:
        raise SystemExit(f"law ({mu}, {alpha}, {phi}, {omega}, {lam}) integrates to {tot}")


def rotation2(theta):
    c, s = float(mp.cos(theta)), float(mp.sin(theta))
    return [c, s, -s, c]  # column-major [[c, -s], [s, c]]


def rotation3(a, b):
    # product of a rotation about axis 3 by a and about axis 1 by b, column-major
    ca, sa, cb, sb = float(mp.cos(a)), float(mp.sin(a)), float(mp.cos(b)), float(mp.sin(b))
    R3 = [[ca, -sa, 0.0], [sa, ca, 0.0], [0.0, 0.0, 1.0]]
    R1 = [[1.0, 0.0, 0.0], [0.0, cb, -sb], [0.0, sb, cb]]
    M = [[sum(mp.mpf(R3[r][k]) * mp.mpf(R1[k][c]) for k in range(3)) for c in range(3)] for r in range(3)]
    return [float(M[r][c]) for c in range(3) for r in range(3)]


CASES = [
    # (name, p, Gamma, mu, alpha, phi, pairs, observations (rows))
    ("edge", 1, [1.0], [0.0], [0.0], [1.0], [1.0, 0.5], [[-2.0], [0.0], [0.5], [3.0]]),
    ("uni", 1, [1.0], [0.3], [-0.7], [2.0], [1.5, -0.8], [[-3.0], [0.0], [1.25], [6.0]]),
    ("uniheavy", 1, [1.0], [-1.0], [2.0], [0.5], [0.2, 3.5], [[-4.0], [-1.0], [0.0], [10.0]]),
    ("flip", 1, [-1.0], [0.5], [0.4], [1.0], [2.0, 1.0], [[-1.0], [0.25], [2.0]]),
    ("rot2", 2, rotation2(0.6), [0.5, -1.0], [1.0, -0.3], [1.5, 0.4], [0.8, 1.2, 3.0, -1.5],
     [[0.0, 0.0], [1.0, -2.0], [-3.0, 0.5], [4.0, 4.0]]),
    ("rot3", 3, rotation3(0.4, -1.1), [0.0, 1.0, -0.5], [0.2, 0.0, -1.0], [1.0, 2.5, 0.3],
     [1.0, 0.5, 0.5, 2.0, 4.0, -0.2], [[0.1, 0.2, 0.3], [-1.0, 2.0, 0.0], [3.0, -1.0, 2.0]]),
]


def main():
    lines = []
    for name, p, G, mu, al, ph, pr, obs in CASES:
        for j in range(p):
            check_normalised(mu[j], al[j], ph[j], pr[2 * j], pr[2 * j + 1])
        n = len(obs)
        xs = [obs[i][c] for c in range(p) for i in range(n)]  # column-major
        out = []
        for x in obs:
            tot = mp.mpf(0)
            for j in range(p):
                y = sum(mp.mpf(G[j + c * p]) * mp.mpf(x[c]) for c in range(p))
                tot += log_uni(y, mu[j], al[j], ph[j], pr[2 * j], pr[2 * j + 1])
            out.append(tot)
        fields = [name, str(p), str(n)] + [repr(float(v)) for v in G + mu + al + ph + pr + xs]
        fields += [mp.nstr(v, 20) for v in out]
        lines.append(" ".join(fields))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ms_density.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
