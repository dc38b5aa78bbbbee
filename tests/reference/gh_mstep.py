#!/usr/bin/env python3
"""Reference values of one GH component M-step from known weights, in 50-digit mpmath.

Given observations x_i, weights z_i and the current (mu, alpha, Sigma, omega, lambda):
  W_i | x_i ~ GIG(nu, a, b_i), nu = lambda - p/2, a = omega + alpha' Sigma^-1 alpha,
  b_i = omega + (x_i - mu)' Sigma^-1 (x_i - mu);
  E[W] = sqrt(b/a) R, E[1/W] = sqrt(a/b) R - 2 nu / b, R = K_{nu+1}(sqrt(ab)) / K_nu(sqrt(ab)),
  E[log W] = log sqrt(b/a) + d/dnu log K_nu(sqrt(ab));
  m1, m2, m3 = z-weighted means of E[W], E[1/W], E[log W];
  f_i = (m1 E[1/W_i] - 1) z_i, v_i = (m2 - E[1/W_i]) z_i;
  mu_new = sum x_i f_i / sum f_i, alpha_new = e * sum x_i v_i / sum f_i;
  Sigma_new = (1/n_g) sum_i z_i E[1/W_i] (x_i - mu_new)(x_i - mu_new)'
              - (xbar - mu_new) alpha_new' - alpha_new (xbar - mu_new)' + m1 alpha_new alpha_new',
  diagonal entries below 1e-5 raised to 1e-5, xbar the z-weighted mean;
  (omega, lambda) twice: lambda <- m3 lambda / (d/dlambda log K_lambda(omega)), then one
  Newton step of omega on K_{l+1}(w)/K_l(w) + K_{1-l}(w)/K_{-l}(w) = m1 + m2, kept if positive.
Writes gh_mstep.txt beside this script: blocks "case NAME n p e", inputs, then outputs.
"""
import os
import mpmath as mp

mp.mp.dps = 50

X = [[5.1, 3.5], [4.9, 3.0], [6.3, 2.9], [5.8, 2.7], [7.1, 3.0], [6.5, 3.2],
     [5.0, 3.6], [6.9, 3.1]]
Z = [0.9, 0.8, 0.3, 0.45, 0.1, 0.2, 0.95, 0.15]
X_CONST = [[r[0], 2.5] for r in X]  # second variable constant: its variance is floored

CASES = [
    # name, x, z, mu, alpha, Sigma (row by row), omega, lambda, e
    ("skew_e1", X, Z, [5.6, 3.1], [0.3, -0.1], [[0.5, 0.05], [0.05, 0.12]], 1.5, -0.8, 1.0),
    ("skew_e2", X, Z, [5.4, 3.2], [-0.2, 0.15], [[0.8, -0.1], [-0.1, 0.3]], 0.7, 1.3, 2.0),
    ("const_floor", X_CONST, Z, [5.6, 2.5], [0.3, 0.0], [[0.5, 0.0], [0.0, 0.01]], 2.0, -0.5, 1.0),
]


def dlogk(nu, x):
    return mp.diff(lambda v: mp.log(mp.besselk(v, x)), nu)


def update_pair(omega, lam, m1, m2, m3):
    lam = m3 * lam / dlogk(lam, omega) if m3 != 0 else mp.mpf(0)
    R1 = mp.besselk(lam + 1, omega) / mp.besselk(lam, omega)
    R2 = mp.besselk(1 - lam, omega) / mp.besselk(-lam, omega)
    N = (R1 + R2) - (m1 + m2)
    D = (R1 * R1 - (2 * lam + 1) / omega * R1 - 1) + (R2 * R2 - (-2 * lam + 1) / omega * R2 - 1)
    w = omega - N / D
    return (w if w > 0 else omega), lam


def mstep(x, z, mu, alpha, Sigma, omega, lam, e):
    n, p = len(x), len(mu)
    S = mp.matrix(Sigma) ** -1
    a_vec = mp.matrix([mp.mpf(v) for v in alpha])
    a = mp.mpf(omega) + (a_vec.T * S * a_vec)[0]
    nu = mp.mpf(lam) - mp.mpf(p) / 2
    EW, E1W, ElogW = [], [], []
    for xi in x:
        d = mp.matrix([mp.mpf(xi[j]) - mu[j] for j in range(p)])
        b = mp.mpf(omega) + (d.T * S * d)[0]
        s = mp.sqrt(a * b)
        t = mp.sqrt(b / a)
        R = mp.besselk(nu + 1, s) / mp.besselk(nu, s)
        EW.append(R * t)
        E1W.append(R / t - 2 * nu / b)
        ElogW.append(mp.log(t) + dlogk(nu, s))
    zs = [mp.mpf(v) for v in z]
    ng = mp.fsum(zs)
    m1 = mp.fsum(EW[i] * zs[i] for i in range(n)) / ng
    m2 = mp.fsum(E1W[i] * zs[i] for i in range(n)) / ng
    m3 = mp.fsum(ElogW[i] * zs[i] for i in range(n)) / ng
    f = [(E1W[i] * m1 - 1) * zs[i] for i in range(n)]
    v = [(m2 - E1W[i]) * zs[i] for i in range(n)]
    D = mp.fsum(f)
    mu_new = [mp.fsum(mp.mpf(x[i][j]) * f[i] for i in range(n)) / D for j in range(p)]
    al_new = [e * mp.fsum(mp.mpf(x[i][j]) * v[i] for i in range(n)) / D for j in range(p)]
    xbar = [mp.fsum(mp.mpf(x[i][j]) * zs[i] for i in range(n)) / ng for j in range(p)]
    Sig = [[mp.mpf(0)] * p for _ in range(p)]
    for r in range(p):
        for c in range(p):
            P = mp.fsum(zs[i] * E1W[i] * (x[i][r] - mu_new[r]) * (x[i][c] - mu_new[c])
                        for i in range(n)) / ng
            Sig[r][c] = (P - (xbar[r] - mu_new[r]) * al_new[c] - al_new[r] * (xbar[c] - mu_new[c])
                         + m1 * al_new[r] * al_new[c])
        if Sig[r][r] < mp.mpf("1e-5"):
            Sig[r][r] = mp.mpf("1e-5")
    w, l = mp.mpf(omega), mp.mpf(lam)
    for _ in range(2):
        w, l = update_pair(w, l, m1, m2, m3)
    return {"moments": [v for i in range(n) for v in (EW[i], E1W[i], ElogW[i])],
            "means": [m1, m2, m3], "mu_new": mu_new, "alpha_new": al_new,
            "sigma_new": [Sig[r][c] for c in range(p) for r in range(p)], "pair_new": [w, l]}


def fmt(values):
    return " ".join(mp.nstr(mp.mpf(v), 20, min_fixed=-1, max_fixed=-1) for v in values)


def main():
    out = []
    for name, x, z, mu, alpha, Sigma, omega, lam, e in CASES:
        n, p = len(x), len(mu)
        out.append("case %s %d %d %s" % (name, n, p, repr(e)))
        out.append("x " + fmt([v for r in x for v in r]))
        out.append("z " + fmt(z))
        out.append("mu " + fmt(mu))
        out.append("alpha " + fmt(alpha))
        out.append("sigma " + fmt([Sigma[r][c] for c in range(p) for r in range(p)]))
        out.append("pair " + fmt([omega, lam]))
        res = mstep(x, z, mu, alpha, Sigma, omega, lam, e)
        for key in ("moments", "means", "mu_new", "alpha_new", "sigma_new", "pair_new"):
            out.append(key + " " + fmt(res[key]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gh_mstep.txt")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
