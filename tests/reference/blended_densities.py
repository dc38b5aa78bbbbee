#!/usr/bin/env python3
"""Reference log-densities of the two parts of a blended component, at 40 digits.

gh: the multivariate generalized hyperbolic log-density with concentration omega,
    index lambda, location G' mu, skewness G' alpha and scale G' diag(phi) G, evaluated
    in the original coordinates (full scale matrix, its inverse and determinant).
ms: the sum over the rotated coordinates y = G x of univariate generalized hyperbolic
    log-densities with per-coordinate (omega_j, lambda_j, mu_j, alpha_j, phi_j).

Output, one case per line, whitespace separated:
    part p gamma[p*p column-major] mu[p] alpha[p] phi[p] pairs[2 or 2p] x[p] logdensity
Run: python3 blended_densities.py > blended_densities.txt
"""
import mpmath as mp

mp.mp.dps = 40


def rotation(p, angles):
    """Orthogonal p x p matrix: product of plane rotations (i, i+1) by the angles."""
    G = mp.eye(p)
    for k, a in enumerate(angles):
        i, j = k % (p - 1), k % (p - 1) + 1
        R = mp.eye(p)
        c, s = mp.cos(a), mp.sin(a)
        R[i, i], R[i, j], R[j, i], R[j, j] = c, -s, s, c
        G = R * G
    return G


def gh_logdensity(x, m, a, S, omega, lam):
    p = len(x)
    Si = S ** -1
    d = mp.matrix(x) - m
    delta = (d.T * Si * d)[0]
    rho = (a.T * Si * a)[0]
    t = (d.T * Si * a)[0]
    nu = lam - mp.mpf(p) / 2
    A = omega + rho
    s = mp.sqrt((omega + delta) * A)
    return (nu / 2 * mp.log((omega + delta) / A) + mp.log(mp.besselk(nu, s)) + t
            - mp.mpf(p) / 2 * mp.log(2 * mp.pi) - mp.log(mp.det(S)) / 2
            - mp.log(mp.besselk(lam, omega)))


def uni_gh_logdensity(y, m, a, phi, omega, lam):
    d = y - m
    delta = d * d / phi
    A = omega + a * a / phi
    s = mp.sqrt((omega + delta) * A)
    nu = lam - mp.mpf(1) / 2
    return (nu / 2 * mp.log((omega + delta) / A) + mp.log(mp.besselk(nu, s)) + d * a / phi
            - mp.log(2 * mp.pi) / 2 - mp.log(phi) / 2 - mp.log(mp.besselk(lam, omega)))


def fmt(v):
    return mp.nstr(v, 25)


CASES = [
    # p, angles, mu, alpha, phi, GH pair, MS pairs, points
    (1, [], [0.3], [0.5], [1.7], (1.2, 0.8), [(1.2, 0.8)], [[-2.0], [0.1], [3.5]]),
    (2, [0.6], [0.5, -1.0], [1.0, -0.5], [2.0, 0.5], (1.5, -0.7),
     [(0.8, 1.0), (2.5, -0.3)], [[0.0, 0.0], [1.3, -2.2], [-4.0, 3.0]]),
    (3, [0.4, -1.1, 0.9], [1.0, 0.0, -0.5], [0.3, -1.2, 0.7], [1.0, 3.0, 0.4], (0.6, 2.0),
     [(1.0, 0.5), (0.4, -1.5), (3.0, 2.5)], [[0.5, 0.5, 0.5], [-1.0, 2.0, 4.0], [6.0, -3.0, 1.0]]),
    (4, [0.2, 0.5, -0.8, 1.3, 0.1], [0.0, 1.0, -1.0, 2.0], [0.1, 0.0, -0.4, 0.9],
     [0.7, 1.1, 2.3, 0.9], (2.2, 0.5),
     [(1.3, 0.2), (0.9, 1.7), (2.0, -0.5), (0.5, 0.5)], [[0.2, -0.3, 1.4, 2.0], [3.0, 0.0, -2.0, -1.0]]),
]


def main():
    for p, angles, mu, alpha, phi, ghpair, mspairs, points in CASES:
        G = rotation(p, angles) if p > 1 else mp.eye(1)
        m = mp.matrix([mp.mpf(v) for v in mu])
        a = mp.matrix([mp.mpf(v) for v in alpha])
        Phi = mp.diag([mp.mpf(v) for v in phi])
        gcol = [G[r, c] for c in range(p) for r in range(p)]
        for x in points:
            xv = mp.matrix([mp.mpf(v) for v in x])
            lg = gh_logdensity(xv, G.T * m, G.T * a, G.T * Phi * G, mp.mpf(ghpair[0]), mp.mpf(ghpair[1]))
            y = G * xv
            lm = mp.fsum(uni_gh_logdensity(y[j], m[j], a[j], mp.mpf(phi[j]), mp.mpf(mspairs[j][0]),
                                           mp.mpf(mspairs[j][1])) for j in range(p))
            common = [fmt(v) for v in gcol] + [repr(float(v)) for v in mu + alpha + phi]
            print(" ".join(["gh", str(p)] + common + [repr(v) for v in ghpair] +
                           [repr(v) for v in x] + [fmt(lg)]))
            print(" ".join(["ms", str(p)] + common + [repr(v) for pr in mspairs for v in pr] +
                           [repr(v) for v in x] + [fmt(lm)]))


if __name__ == "__main__":
    main()
