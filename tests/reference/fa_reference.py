#!/usr/bin/env python3
"""Reference values for the generalized hyperbolic factor-analyser family.

Evaluated in 40-digit arithmetic with mpmath from the mathematical definitions:

* log-density with scale Sigma (read through |det Sigma|, |(omega + delta)(omega + rho)|
  and |omega + rho|), nu = lambda - p/2, delta = (x - mu)' Sigma^-1 (x - mu),
  rho = alpha' Sigma^-1 alpha:
    log f = (nu/2) log|(omega + delta)/(omega + rho)| + log K_nu(sqrt|(omega+delta)(omega+rho)|)
            + (x - mu)' Sigma^-1 alpha - (p/2) log 2 pi - (1/2) log|det Sigma| - log K_lambda(omega)
* latent moments of W | x ~ GIG(nu, psi = rho + omega, chi = delta + omega):
    E[W] = sqrt(chi/psi) K_{nu+1}(s)/K_nu(s), E[1/W] = sqrt(psi/chi) K_{nu+1}(s)/K_nu(s) - 2 nu/chi,
    E[log W] = log sqrt(chi/psi) + d/dnu log K_nu(s), s = sqrt(chi psi)
* first stage: with T = sum w, abar, bbar, cbar the weighted means of the moments,
    v_i = (b_i abar - 1) w_i, u_i = (bbar - b_i) w_i, V = sum v,
    mu = sum x_i v_i / V, alpha = power * sum x_i u_i / V,
    (omega, lambda) updated twice by lambda <- cbar lambda / (d/dlambda log K_lambda(omega)) and
    one Newton step omega <- omega - N/D towards K_{l+1}/K_l + K_{1-l}/K_l = abar + bbar
    (D the derivative of the left side in omega), the new omega kept only when positive
* second stage (expected complete-data log-likelihood, latent scores U | x, W ~
  N(beta (x - mu - W alpha), W (I - beta L)), beta = L' (L L' + Psi)^-1):
    S = (1/T) sum w_i (b_i r r' - r alpha' - alpha r' + a_i alpha alpha'), r = x_i - mu,
    Theta = T (I - beta L) + T beta S beta', N = sum w_i (beta (b_i r - alpha) r' - beta (r - a_i alpha) alpha'),
    L_new' = Theta^-1 N,
    psi_j = (1/T) sum_i w_i E[(r_j - W alpha_j - (L U)_j)^2 / W]    (with the incoming L)
          = S_jj - (2/T) (L N)_jj + (1/T) (L Theta L')_jj,
    Sigma_new = L_new L_new' + diag(psi)
* one EM iteration: E-step, then for each component the first stage, a fresh E-step and
  the second stage at the new location, skewness and pair; proportions from the last E-step.

Writes fa_reference.txt beside this script: blocks starting with "case NAME", lines
"key value value ...".  Matrices are written column by column, except loadings, which are
written with entry (variable i, factor j) at i*q + j.
"""
import os
import random
import mpmath as mp

mp.mp.dps = 40


def mpv(v):
    return [mp.mpf(t) for t in v]


def col(v):
    return mp.matrix(mpv(v))


def logk(nu, x):
    return mp.log(mp.besselk(nu, x))


def dlogk(nu, x):
    return mp.diff(lambda t: logk(t, x), nu)


def log_density(x, mu, alpha, omega, lam, Sigma):
    p = len(mu)
    Si = Sigma ** -1
    d = col(x) - col(mu)
    a = col(alpha)
    delta = (d.T * Si * d)[0]
    rho = (a.T * Si * a)[0]
    t = (d.T * Si * a)[0]
    nu = mp.mpf(lam) - mp.mpf(p) / 2
    om = mp.mpf(omega)
    prod = abs((om + delta) * (om + rho))
    return (nu / 2 * mp.log(abs((om + delta) / (om + rho))) + logk(nu, mp.sqrt(prod)) + t
            - mp.mpf(p) / 2 * mp.log(2 * mp.pi) - mp.log(abs(mp.det(Sigma))) / 2
            - logk(lam, om))


def moments(X, mu, alpha, omega, lam, Sigma):
    p = len(mu)
    Si = Sigma ** -1
    a = col(alpha)
    psi = (a.T * Si * a)[0] + omega
    nu = mp.mpf(lam) - mp.mpf(p) / 2
    rows = []
    for x in X:
        d = col(x) - col(mu)
        chi = (d.T * Si * d)[0] + omega
        s = mp.sqrt(chi * psi)
        R = mp.besselk(nu + 1, s) / mp.besselk(nu, s)
        r = mp.sqrt(chi / psi)
        rows.append((R * r, R / r - 2 * nu / chi, mp.log(r) + dlogk(nu, s)))
    return rows


def update_pair(omega, lam, m1, m2, m3):
    lam = m3 * lam / dlogk(lam, omega)
    f = lambda o: (mp.besselk(lam + 1, o) / mp.besselk(lam, o)
                   + mp.besselk(1 - lam, o) / mp.besselk(-lam, o))
    new = omega - (f(omega) - (m1 + m2)) / mp.diff(f, omega)
    return (new if new > 0 else omega), lam


def first_stage(X, w, mu, alpha, omega, lam, Sigma, power):
    n, p = len(X), len(mu)
    mom = moments(X, mu, alpha, omega, lam, Sigma)
    T = mp.fsum(w)
    m = [mp.fsum(mom[i][k] * w[i] for i in range(n)) / T for k in range(3)]
    v = [(mom[i][1] * m[0] - 1) * w[i] for i in range(n)]
    u = [(m[1] - mom[i][1]) * w[i] for i in range(n)]
    V = mp.fsum(v)
    mu_new = [mp.fsum(X[i][j] * v[i] for i in range(n)) / V for j in range(p)]
    alpha_new = [power * mp.fsum(X[i][j] * u[i] for i in range(n)) / V for j in range(p)]
    pair = (mp.mpf(omega), mp.mpf(lam))
    for _ in range(2):
        pair = update_pair(pair[0], pair[1], m[0], m[1], m[2])
    return mu_new, alpha_new, pair


def second_stage(X, w, mu, alpha, omega, lam, Sigma, L, psi):
    """L: p x q mp.matrix; psi: list of p.  Returns (L_new, psi_new, Sigma_new, S)."""
    n, p, q = len(X), len(mu), L.cols
    mom = moments(X, mu, alpha, omega, lam, Sigma)
    T = mp.fsum(w)
    a = col(alpha)
    Psi = mp.diag(mpv(psi))
    beta = L.T * (L * L.T + Psi) ** -1
    S = mp.zeros(p, p)
    N = mp.zeros(q, p)
    for i in range(n):
        r = col(X[i]) - col(mu)
        ai, bi = mom[i][0], mom[i][1]
        S += w[i] * (bi * r * r.T - r * a.T - a * r.T + ai * a * a.T)
        N += w[i] * (beta * (bi * r - a) * r.T - beta * (r - ai * a) * a.T)
    S /= T
    Theta = T * (mp.eye(q) - beta * L) + T * beta * S * beta.T
    L_new = (Theta ** -1 * N).T
    LN = L * N
    LTL = L * Theta * L.T
    psi_new = [S[j, j] - 2 * LN[j, j] / T + LTL[j, j] / T for j in range(p)]
    Sigma_new = L_new * L_new.T + mp.diag(psi_new)
    return L_new, psi_new, Sigma_new, S


def weights(X, comps, pi, power):
    rows = []
    for x in X:
        e = [(pi[g] * mp.exp(log_density(x, *comps[g][:5]))) ** power for g in range(len(comps))]
        s = mp.fsum(e)
        rows.append([t / s for t in e])
    return rows


def loglik(X, comps, pi):
    return mp.fsum(mp.log(mp.fsum(pi[g] * mp.exp(log_density(x, *comps[g][:5]))
                                  for g in range(len(comps)))) for x in X)


def iteration(X, comps, pi, power, second_stage_first_view=False):
    """comps: list of [mu, alpha, omega, lam, Sigma, L, psi].  With second_stage_first_view the
    second stage is given the component's location, skewness, pair and weights from before
    its first stage (the order that the iteration must not use)."""
    comps = [list(c) for c in comps]
    n, G = len(X), len(comps)
    W = weights(X, comps, pi, power)
    for g in range(G):
        mu, alpha, omega, lam, Sigma, L, psi = comps[g]
        w_old = [W[i][g] for i in range(n)]
        mu_n, al_n, (om_n, la_n) = first_stage(X, w_old, mu, alpha, omega, lam, Sigma, power)
        comps[g][:4] = [mu_n, al_n, om_n, la_n]
        W = weights(X, comps, pi, power)
        w_new = [W[i][g] for i in range(n)]
        if second_stage_first_view:
            L_n, psi_n, Sig_n, _ = second_stage(X, w_old, mu, alpha, omega, lam, Sigma, L, psi)
        else:
            L_n, psi_n, Sig_n, _ = second_stage(X, w_new, mu_n, al_n, om_n, la_n, Sigma, L, psi)
        comps[g][4:] = [Sig_n, L_n, psi_n]
    pi = [mp.fsum(W[i][g] for i in range(n)) / n for g in range(G)]
    return comps, pi


def fmt(values):
    return " ".join(mp.nstr(mp.mpf(v), 20, min_fixed=-1, max_fixed=-1) for v in values)


def flat_cols(M):
    return [M[r, c] for c in range(M.cols) for r in range(M.rows)]


def flat_loadings(L):
    return [L[i, j] for i in range(L.rows) for j in range(L.cols)]


def data(seed, n, p, shift):
    rng = random.Random(seed)
    return [[round(rng.gauss(0, 1) + shift(i, j), 3) for j in range(p)] for i in range(n)]


def stage_cases(out):
    # one component, n = 10, p = 3, q = 2; weights in (0, 1]
    X = data(11, 10, 3, lambda i, j: 0.5 * j + (0.8 * (i % 3) if j < 2 else 0.0))
    w = [round(0.1 + 0.09 * i, 2) for i in range(10)]
    mu, alpha = [0.3, 0.6, 0.9], [0.2, -0.1, 0.15]
    omega, lam = 1.3, -0.4
    L = mp.matrix([[0.8, 0.1], [0.5, -0.4], [0.2, 0.6]])
    psi = [0.5, 0.7, 0.4]
    exact = L * L.T + mp.diag(mpv(psi))
    other = exact + mp.matrix([[0.3, 0.1, 0.0], [0.1, 0.2, -0.05], [0.0, -0.05, 0.1]])
    for name, Sigma in (("stage_exact", exact), ("stage_other", other)):
        out.append("case " + name)
        out.append("dims 10 3 2")
        out.append("x " + fmt([v for row in X for v in row]))  # observation-major
        out.append("w " + fmt(w))
        out.append("mu " + fmt(mu))
        out.append("alpha " + fmt(alpha))
        out.append("pair " + fmt([omega, lam]))
        out.append("sigma " + fmt(flat_cols(Sigma)))
        out.append("loadings " + fmt(flat_loadings(L)))
        out.append("psi " + fmt(psi))
        out.append("logdensity " + fmt([log_density(x, mu, alpha, omega, lam, Sigma) for x in X]))
        mom = moments(X, mu, alpha, mp.mpf(omega), lam, Sigma)
        out.append("moments " + fmt([v for row in mom for v in row]))
        for power in (1, 2):
            m1, a1, pr = first_stage(X, w, mu, alpha, mp.mpf(omega), lam, Sigma, power)
            out.append("m1_mu_%d " % power + fmt(m1))
            out.append("m1_alpha_%d " % power + fmt(a1))
            out.append("m1_pair_%d " % power + fmt(pr))
        Ln, psin, Sn, S = second_stage(X, w, mu, alpha, mp.mpf(omega), lam, Sigma, L, psi)
        out.append("m2_loadings " + fmt(flat_loadings(Ln)))
        out.append("m2_psi " + fmt(psin))
        out.append("m2_sigma " + fmt(flat_cols(Sn)))
        out.append("scatter_diag " + fmt([S[j, j] for j in range(3)]))


def abs_density_case(out):
    # an indefinite scale matrix: the density reads |det Sigma| and the absolute product
    X = [[0.2, -0.1], [1.5, 0.5], [-0.7, 2.0]]
    mu, alpha, omega, lam = [0.0, 0.1], [0.3, -0.2], 0.9, 1.2
    Sigma = mp.matrix([[1.0, 1.5], [1.5, 1.0]])
    out.append("case density_indefinite")
    out.append("dims 3 2 0")
    out.append("x " + fmt([v for row in X for v in row]))
    out.append("mu " + fmt(mu))
    out.append("alpha " + fmt(alpha))
    out.append("pair " + fmt([omega, lam]))
    out.append("sigma " + fmt(flat_cols(Sigma)))
    out.append("logdensity " + fmt([log_density(x, mu, alpha, omega, lam, Sigma) for x in X]))


def iteration_case(out):
    # two components, n = 12, p = 2, q = 1; the order of the stages matters here
    X = data(5, 12, 2, lambda i, j: (2.5 if i >= 6 else -1.0) * (1 if j == 0 else 0.6))
    comps = [
        [[-1.2, -0.5], [0.3, 0.1], mp.mpf(1.5), mp.mpf(0.5), None, mp.matrix([[0.6], [0.3]]), [0.6, 0.8]],
        [[2.0, 1.2], [-0.2, 0.2], mp.mpf(2.0), mp.mpf(-0.5), None, mp.matrix([[0.4], [-0.5]]), [0.9, 0.5]],
    ]
    for c in comps:
        c[4] = c[5] * c[5].T + mp.diag(mpv(c[6]))
    pi = [mp.mpf(0.45), mp.mpf(0.55)]
    out.append("case iteration")
    out.append("dims 12 2 1 2")
    out.append("x " + fmt([v for row in X for v in row]))
    out.append("mu " + fmt([v for c in comps for v in c[0]]))
    out.append("alpha " + fmt([v for c in comps for v in c[1]]))
    out.append("ol " + fmt([v for c in comps for v in (c[2], c[3])]))
    out.append("sigma " + fmt([v for c in comps for v in flat_cols(c[4])]))
    out.append("loadings " + fmt([v for c in comps for v in flat_loadings(c[5])]))
    out.append("psi " + fmt([v for c in comps for v in c[6]]))
    out.append("pi " + fmt(pi))
    for tag, power, swap in (("1", 1, False), ("2", 2, False), ("1_first_view", 1, True)):
        cs, pn = iteration(X, comps, pi, power, second_stage_first_view=swap)
        out.append("it%s_mu " % tag + fmt([v for c in cs for v in c[0]]))
        out.append("it%s_alpha " % tag + fmt([v for c in cs for v in c[1]]))
        out.append("it%s_ol " % tag + fmt([v for c in cs for v in (c[2], c[3])]))
        out.append("it%s_sigma " % tag + fmt([v for c in cs for v in flat_cols(c[4])]))
        out.append("it%s_loadings " % tag + fmt([v for c in cs for v in flat_loadings(c[5])]))
        out.append("it%s_psi " % tag + fmt([v for c in cs for v in c[6]]))
        out.append("it%s_pi " % tag + fmt(pn))
        out.append("it%s_loglik " % tag + fmt([loglik(X, cs, pn)]))


def main():
    out = []
    stage_cases(out)
    abs_density_case(out)
    iteration_case(out)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fa_reference.txt")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
