// GIG machinery: conditional moments E[W], E[1/W], E[log W] of generalized inverse
// Gaussian variables (from the Bessel triple), the Richardson derivative of log K_nu(x)
// in the order nu, its large-order asymptotic expansion, and the update of a
// (concentration, index) pair.
#include <cfloat>
#include <cmath>

#include "bessel_triple.h"
#include "detail.h"

namespace {

using korvat::detail::GigForm;
using korvat::detail::KForm;
using korvat::detail::size_t;
using korvat::detail::usize;

// Below this |nu| the relative step |nu d| is widened by eps.
constexpr double kZeroTolerance = 1.7810293973670718e-05;
constexpr double kEps = 1e-08;
constexpr double kStep = 0.0001;
constexpr int kSteps = 6;
constexpr int kRatio = 2;
constexpr int kAsymTerms = 4;
constexpr double kPi = 3.141592653589793;
// Below this |lambda| the pair update takes the index step from the ratio
// (d log K_lambda / d lambda) / lambda by quadrature: the central differences of log K
// over steps |lambda| 1e-4 / 2^t are then at most ~1e-10 of log K and keep few digits.
constexpr double kSmallOrder = 1e-3;

// K_|nu|(x), or e^x K_|nu|(x) when scaled: the value BesselK delivers.
inline double bessel(double x, double nu, bool scaled) { return korvat::detail::bessel_k(x, nu, scaled); }

// Uniform large-order (Debye) expansion of log K_nu(x), nu > 0, with 1..4 correction
// terms u_k(t) / nu^k, t = 1 / sqrt(1 + (x / nu)^2); other term counts give none.
double asym_log_k(double x, double nu, int terms) {
    const double z = x / nu;
    const double s = std::sqrt(z * z + 1.0);
    const double eta = std::log(z / (s + 1.0)) + s;
    double correction = 0.0;
    if (terms >= 1 && terms <= 4) {
        const double t = 1.0 / s;
        const double q = t * t;
        const double u1 = ((3.0 - 5.0 * q) * t) / 24.0;
        const double u2 = (((385.0 * q - 462.0) * q + 81.0) * q) / 1152.0;
        const double u3 =
            (t * q) * ((((765765.0 - 425425.0 * q) * q - 369603.0) * q) + 30375.0) / 414720.0;
        const double u4 =
            (q * q) *
            (4465125.0 + (((185910725.0 * q - 446185740.0) * q + 349922430.0) * q - 94121676.0) * q) /
            39813120.0;
        switch (terms) {
        case 1: correction = -u1 / nu; break;
        case 2: correction = (u2 / nu - u1) / nu; break;
        case 3: correction = ((u2 - u3 / nu) / nu - u1) / nu; break;
        default: correction = (((u4 / nu - u3) / nu + u2) / nu - u1) / nu; break;
        }
    }
    return (std::log1p(correction) - nu * eta) - (std::log(s) - std::log(kPi / (nu + nu))) * 0.5;
}

// Scratch of the Richardson table for r step sizes: the r rows, and the factors
// f_m = pow(4, m) with their denominators f_m - 1 (1 <= m < r), formed once per table
// rather than once per element.  On the stack for the usual r.
class Richardson {
public:
    explicit Richardson(int r) : r_(r) {
        const size_t len = usize(r);
        if (len > kLocal) {
            heap_.resize(3 * len);
            rows_ = heap_.data();
            factors_ = rows_ + len;
            denominators_ = factors_ + len;
        }
        for (int m = 1; m < r; ++m) {
            factors_[m] = std::pow(4, m);
            denominators_[m] = factors_[m] - 1;
        }
    }
    Richardson(const Richardson &) = delete;
    Richardson &operator=(const Richardson &) = delete;

    int steps() const { return r_; }
    double *rows() { return rows_; }

    // r - 1 passes D_j <- (f_m D_{j+1} - D_j) / (f_m - 1), j < r - m, rows in order;
    // the value left in row 0.
    double extrapolate() {
        for (int m = 1; m < r_; ++m) {
            const double f = factors_[m], f1 = denominators_[m];
            for (int j = 0; j + m < r_; ++j) rows_[j] = (f * rows_[j + 1] - rows_[j]) / f1;
        }
        return rows_[0];
    }

private:
    static constexpr size_t kLocal = 16;
    int r_;
    double local_rows_[kLocal];
    double local_factors_[kLocal];
    double local_denominators_[kLocal];
    std::vector<double> heap_;
    double *rows_ = local_rows_;
    double *factors_ = local_factors_;
    double *denominators_ = local_denominators_;
};

// d log K_nu(x) / d nu at one point, r >= 2 (r = table.steps()): central differences with
// steps h, h/v, ..., h/v^(r-1), h = |nu d| (+ eps for |nu| below the zero tolerance), then
// the Richardson passes of the table.  In the plain form an infinite log K_nu(x) (overflow
// or underflow) switches every difference to the asymptotic expansion at |nu + h| and
// |nu - h|, which keeps the sign of the derivative at nu < 0.  log K_nu(x) does not depend
// on the step, so it is evaluated once.
double derivative_at(double nu, double x, double eps, double d, int v, KForm form,
                     Richardson &table) {
    double h = std::fabs(nu * d);
    if (std::fabs(nu) < kZeroTolerance) h = h + eps;
    const bool scaled = form == KForm::scaled;
    const bool asymptotic = !scaled && std::isinf(korvat::detail::log_bessel_k(x, nu, false));
    double *rows = table.rows();
    for (int t = 0; t < table.steps(); ++t) {
        double up, down;
        if (asymptotic) {
            up = asym_log_k(x, std::fabs(nu + h), kAsymTerms);
            down = asym_log_k(x, std::fabs(nu - h), kAsymTerms);
        } else {
            up = korvat::detail::log_bessel_k(x, nu + h, scaled);
            down = korvat::detail::log_bessel_k(x, nu - h, scaled);
        }
        rows[t] = (up - down) / (h + h);
        h = h / v;
    }
    return table.extrapolate();
}

// K_num(w) / K_den(w), num = den + 1, for the pair update.  Plain form: a zero or
// overflowing value switches to the asymptotic expansion at |num| and |den|.  Scaled
// form: where either value lies outside the double range (the quotient is not a
// positive finite number), the ratio from its extended-range logarithm.
double pair_ratio(double w, double num, double den, double k_den, KForm form) {
    if (form == KForm::scaled) {
        const double r = bessel(w, num, true) / k_den;
        return r > 0.0 && r <= DBL_MAX ? r : std::exp(korvat::detail::log_bessel_k_ratio(w, den));
    }
    const double k_num = bessel(w, num, false);
    if (k_num == 0.0 || k_den == 0.0 || k_den > DBL_MAX || k_num > DBL_MAX)
        return std::exp(asym_log_k(w, std::fabs(num), kAsymTerms) -
                        asym_log_k(w, std::fabs(den), kAsymTerms));
    return k_num / k_den;
}

}  // namespace

namespace korvat {
namespace detail {

void order_derivative(const double *nu, size_t n, const double *x, double eps, double d,
                      int r, int v, KForm form, double *out) {
    if (r < 2) return;
    Richardson table(r);
    for (size_t k = 0; k < n; ++k) out[k] = derivative_at(nu[k], x[k], eps, d, v, form, table);
}

// Per element: s = sqrt(b a), R = K_{nu+1}(s) / K_nu(s), t = sqrt(b / a),
// E[W] = R t, E[1/W] = R / t - 2 nu / b, E[log W] = log t + d log K_nu(s) / d nu, with R
// and the derivative from the Bessel triple, one order (dimension j) at a time over the
// observations.
void gig_moments(const double *a, const double *b, const double *nu, size_t n, size_t p,
                 GigForm form, double *EW, double *E1W, double *ElogW, size_t stride) {
    if (n == 0) return;
    std::vector<double> s(n), ratio(n), dlog(n);
    for (size_t j = 0; j < p; ++j) {
        const double aj = a[j];
        for (size_t i = 0; i < n; ++i) {
            const double bk = b[i * p + j];
            s[i] = form.absolute ? std::sqrt(std::fabs(bk * aj)) : std::sqrt(bk * aj);
        }
        bessel_triples(nu[j], s.data(), n, nullptr, ratio.data(), dlog.data(),
                       triple_fallback(form.derivative));
        gig_moments_from_triples(aj, b + j, p, nu[j], n, form, ratio.data(), dlog.data(),
                                 EW + j * stride, E1W + j * stride, ElogW + j * stride,
                                 p * stride);
    }
}

void gig_moments_from_triples(double a, const double *b, size_t b_stride, double nu, size_t n,
                              GigForm form, const double *ratio, const double *dlog,
                              double *EW, double *E1W, double *ElogW, size_t stride) {
    for (size_t i = 0; i < n; ++i) {
        const double bk = b[i * b_stride];
        const double R = ratio[i];
        const double t = form.absolute ? std::sqrt(std::fabs(bk / a)) : std::sqrt(bk / a);
        EW[i * stride] = R * t;
        E1W[i * stride] = form.reciprocal_first ? R / t - 2.0 * ((1.0 / bk) * nu) : R / t - (nu + nu) / bk;
        ElogW[i * stride] = std::log(t) + dlog[i];
    }
}

// Per dimension: omega'_j = exp(log omega_j), a_j = alpha_j^2 / phi_j + omega'_j,
// b_ij = delta_ij + omega'_j, nu_j = lambda_j - 1/2, then the gigp moments.
void per_dimension_moments(const double *delta, size_t n, size_t p, const double *pairs,
                           const double *phi, const double *alpha, double *EW, double *E1W,
                           double *ElogW, const KnownTriples &known) {
    if (n == 0 || p == 0) return;
    std::vector<double> b(n * p), s(n), ratio(n), dlog(n);
    for (size_t j = 0; j < p; ++j) {
        const double omega = std::exp(std::log(pairs[2 * j]));
        const double a = (alpha[j] * alpha[j]) / phi[j] + omega;
        const double nu = pairs[2 * j + 1] - 0.5;
        for (size_t i = 0; i < n; ++i) b[i * p + j] = delta[i * p + j] + omega;
        const double *r = ratio.data(), *d = dlog.data();
        // the density's triples were made at omega itself: equal arguments when
        // exp(log omega) gives omega back
        if (known.ratio != nullptr && omega == pairs[2 * j]) {
            r = known.ratio + j * known.stride;
            d = known.dlog + j * known.stride;
        } else {
            for (size_t i = 0; i < n; ++i) s[i] = std::sqrt(b[i * p + j] * a);
            bessel_triples(nu, s.data(), n, nullptr, ratio.data(), dlog.data(),
                           triple_fallback(kGigP.derivative));
        }
        gig_moments_from_triples(a, b.data() + j, p, nu, n, kGigP, r, d, EW + j, E1W + j,
                                 ElogW + j, p);
    }
}

// a = sum_j alpha_j^2 / phi_j + omega, b_i = delta_i + omega, nu = lambda - p / 2, then the
// gig moments (plain form) into the moment-row table.
void diagonal_moments(const double *delta, size_t n, size_t p, const double *alpha,
                      const double *pair, const double *phi, double *out,
                      const KnownTriples &known) {
    if (n == 0) return;
    const double omega = pair[0], lambda = pair[1];
    double rho = 0.0;
    for (size_t j = 0; j < p; ++j) rho += (alpha[j] * alpha[j]) / phi[j];
    const double a = rho + omega, nu = lambda - static_cast<double>(p) * 0.5;
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = delta[i] + omega;
    if (known.ratio != nullptr) {
        gig_moments_from_triples(a, b.data(), 1, nu, n, kGigPlain, known.ratio, known.dlog, out,
                                 out + 1, out + 2, 3);
        return;
    }
    gig_moments(&a, b.data(), &nu, n, 1, kGigPlain, out, out + 1, out + 2, 3);
}

double order_derivative_over_order(double nu, double x) {
    if (!positive_normal(x) || !(std::fabs(nu) <= 1.0)) return nan_value();
    // the integrands decay as exp(-x (cosh t - 1)); the rule stops where that is e^-60
    // T = acosh(1 + 60 / x), as log(120 / x) where 60 / x is large (it overflows near DBL_MIN)
    const double u = 60.0 / x;
    const double h = std::fmin(0.2, 0.5 / std::sqrt(x));
    const double T = (u > 1e8 ? std::log(120.0) - std::log(x) : std::log1p(u + std::sqrt(u * (u + 2.0)))) +
                     2.0 * h;
    const size_t steps = static_cast<size_t>(std::ceil(T / h));
    const double a = std::fabs(nu);
    double num = 0.0, den = 0.0;
    for (size_t k = steps; k > 0; --k) {  // smallest terms first
        const double t = static_cast<double>(k) * h;
        // exp(-x (cosh t - 1)); cosh t - 1 = 2 sinh^2(t/2), or e^t / 2 to double precision
        // beyond t = 40, formed on the log scale there (it overflows near t = 710, where
        // x e^t / 2 is still moderate for x near DBL_MIN)
        const double s = std::sinh(0.5 * t);
        const double q = t < 40.0 ? x * (2.0 * s * s) : std::exp(std::log(0.5 * x) + t);
        const double e = std::exp(-q);
        const double at = a * t;
        const double sinh_over = at < 1e-8 ? t : std::sinh(at) / a;  // sinh(nu t) / nu
        num += t * sinh_over * e;
        den += std::cosh(at) * e;
    }
    den += 0.5;  // the half-weight term at t = 0 (the numerator's is 0)
    return num / den;
}

// Index: lambda <- lambda m3 / (d log K_lambda(omega) / d lambda) (0 when m3 = 0); for
// |lambda| below kSmallOrder, where the difference quotient of the order derivative is
// lost to rounding (0/0 at lambda = 0), lambda <- m3 / c(lambda, omega) with c the
// derivative divided by the order (its limit at 0 is the second derivative).  Then one
// Newton step for omega towards K_{l+1}/K_l + K_{1-l}/K_{-l} = m1 + m2, kept if it is a
// positive normal double.
void update_pair(double *pair, const double *means, KForm form) {
    const double m1 = means[0], m2 = means[1], m3 = means[2];
    double omega = pair[0], lambda = pair[1];
    if (m3 == 0.0) {
        lambda = 0.0;
    } else if (std::fabs(lambda) < kSmallOrder) {
        lambda = m3 / order_derivative_over_order(lambda, omega);
    } else {
        Richardson table(kSteps);
        const double g = derivative_at(lambda, omega, kEps, kStep, kRatio, form, table);
        lambda = form == KForm::plain ? (lambda / g) * m3 : (m3 * lambda) / g;
    }
    // K_{-lambda} = K_lambda: one value serves both denominators.
    const double k_lambda = bessel(omega, lambda, form == KForm::scaled);
    const double R1 = pair_ratio(omega, lambda + 1.0, lambda, k_lambda, form);
    const double R2 = pair_ratio(omega, 1.0 - lambda, -lambda, k_lambda, form);
    const double N = (R1 + R2) - (m1 + m2);
    const double D = ((R1 * R1 - ((lambda + lambda + 1.0) / omega) * R1) - 1.0) +
                     ((R2 * R2 - (((-lambda) + (-lambda) + 1.0) / omega) * R2) - 1.0);
    const double omega_new = omega - N / D;
    if (positive_normal(omega_new)) omega = omega_new;
    pair[0] = omega;
    pair[1] = lambda;
}

}  // namespace detail
}  // namespace korvat

namespace {

// Moment rows (E[W], E[1/W], E[log W]) of GIG(nu, a, b_i), i < n.
void gig_rows(const double *b, double a, double nu, double *out, int n, GigForm form) {
    korvat::detail::gig_moments(&a, b, &nu, usize(n), 1, form, out, out + 1, out + 2, 3);
}

using korvat::detail::kGigFA;
using korvat::detail::kGigGH;
using korvat::detail::kGigP;
using korvat::detail::kGigPlain;

void gig_diagonal(const double *delta, int n, int p, const double *alpha, const double *pair,
                  double *out, const double *phi) {
    korvat::detail::diagonal_moments(delta, usize(n), usize(p), alpha, pair, phi, out);
}

}  // namespace

namespace korvat {
namespace detail {

void grad(const double *nu, int n, const double *x, double eps, double d, int r, int v, double *out) {
    korvat::detail::order_derivative(nu, usize(n), x, eps, d, r, v, KForm::scaled, out);
}

void grad2(const double *nu, int n, const double *x, double eps, double d, int r, int v, double *out) {
    korvat::detail::order_derivative(nu, usize(n), x, eps, d, r, v, KForm::plain, out);
}

double besselKnuAsym(double x, double nu, int terms, double *out) {
    *out = asym_log_k(x, nu, terms);
    return std::log(kPi / (nu + nu));
}

void updateol(double *pair, const double *means, int) {
    korvat::detail::update_pair(pair, means, KForm::plain);
}

void updateolU(double *pair, const double *means, int) {
    korvat::detail::update_pair(pair, means, KForm::scaled);
}

void gig(const double *b, double a, double nu, double *out, int n) { gig_rows(b, a, nu, out, n, kGigPlain); }

void gigGH(const double *b, double a, double nu, double *out, int n) { gig_rows(b, a, nu, out, n, kGigGH); }

void gigFA(const double *chi, double psi, double nu, double *out, int n) {
    gig_rows(chi, psi, nu, out, n, kGigFA);
}

void gig2(const double *x, int n, int p, const double *mu, const double *alpha, const double *,
          const double *pair, double *out, const double *phi) {
    const size_t nn = usize(n), pp = usize(p);
    std::vector<double> delta(nn);
    for (size_t i = 0; i < nn; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < pp; ++j) {
            const double e = x[i * pp + j] - mu[j];
            s += (e * e) / phi[j];
        }
        delta[i] = s;
    }
    gig_diagonal(delta.data(), n, p, alpha, pair, out, phi);
}

void gig20(const double *delta, int n, int p, const double *, const double *alpha, const double *,
           const double *pair, double *out, const double *phi) {
    gig_diagonal(delta, n, p, alpha, pair, out, phi);
}

void gigp(const double *a, const double *b, int n, int p, const double *nu, double *EW, double *E1W,
          double *ElogW) {
    korvat::detail::gig_moments(a, b, nu, usize(n), usize(p), kGigP, EW, E1W, ElogW, 1);
}

void gig2p(const double *delta, int n, int p, const double *pairs, const double *phi,
           const double *alpha, double *EW, double *E1W, double *ElogW) {
    korvat::detail::per_dimension_moments(delta, usize(n), usize(p), pairs, phi, alpha, EW, E1W,
                                          ElogW);
}

void gig2pMS(const double *delta, int n, int p, const double *pairs, const double *phi,
             const double *alpha, double *EW, double *E1W, double *ElogW) {
    gig2p(delta, n, p, pairs, phi, alpha, EW, E1W, ElogW);
}

}  // namespace detail
}  // namespace korvat
