// Modified Bessel function of the second kind K_nu(x) of real order at a real argument,
// plain and exponentially scaled (e^x K_nu(x)), on GSL's extended-range scaled routine up
// to order 128 and the uniform large-order expansion above it.
// One value per call; 0.0 wherever no normal double value exists.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include <gsl/gsl_sf_bessel.h>
#include <gsl/gsl_sf_gamma.h>

#include "detail.h"

namespace {

// ln 2 and ln 10 as unevaluated sums hi + lo (hi rounded to double, lo the rest).
constexpr double ln2_hi = 0x1.62e42fefa39efp-1;
constexpr double ln2_lo = 0x1.abc9e3b39803fp-56;
constexpr double ln10_hi = 0x1.26bb1bbb55516p+1;
constexpr double ln10_lo = -0x1.f48ad494ea3e9p-53;

// Largest order passed on; above it 0.0 (no value is produced for such orders).
constexpr double max_order = 0x1p30;
// Largest argument passed on: the continued fraction used for x >= 2 forms 2 (1 + x),
// which must stay finite.  Above it 0.0 (e^x K_nu(x) < 1e-153 there).
constexpr double max_argument = 0x1p1022;
// Above this argument e^-x is no longer a normal double.
constexpr double max_plain_exp = 708.0;
// Above this order GSL's forward recurrence (one step per unit of order, seconds near
// 2^30) gives way to the uniform large-order expansion, whose first omitted term is
// below 5e-20 relative there (|u_9(t)| <= 0.39 on [0, 1]).
constexpr double large_order = 128.0;

// The polynomials of the uniform large-order expansion, u_k(t) = t^k P_k(t^2),
// k = 1..8: the coefficients of P_k in ascending powers (exact rationals), from
// u_0 = 1, u_k+1(t) = t^2 (1 - t^2) u_k'(t) / 2 + int_0^t (1 - 5 s^2) u_k(s) ds / 8.
constexpr int kDebyeTerms = 8;
constexpr long double kDebye[kDebyeTerms][kDebyeTerms + 1] = {
    {1.0L / 8, -5.0L / 24},
    {9.0L / 128, -77.0L / 192, 385.0L / 1152},
    {75.0L / 1024, -4563.0L / 5120, 17017.0L / 9216, -85085.0L / 82944},
    {3675.0L / 32768, -96833.0L / 40960, 144001.0L / 16384, -7436429.0L / 663552,
     37182145.0L / 7962624},
    {59535.0L / 262144, -67608983.0L / 9175040, 250881631.0L / 5898240,
     -108313205.0L / 1179648, 5391411025.0L / 63700992, -5391411025.0L / 191102976},
    {2401245.0L / 4194304, -388895895.0L / 14680064, 1441372804469.0L / 6606028800,
     -33010308331.0L / 47185920, 4445922195.0L / 4194304, -1169936192425.0L / 1528823808,
     5849680962125.0L / 27518828544},
    {57972915.0L / 33554432, -25388505925.0L / 234881024, 1007390378503.0L / 838860800,
     -1602251736839.0L / 301989888, 10559432785187.0L / 905969664,
     -36927006432745.0L / 2717908992, 1774793203908725.0L / 220150628352,
     -1267709431363375.0L / 660451885056},
    {13043905875.0L / 2147483648, -928090660435.0L / 1879048192,
     667955999804539.0L / 93952409600, -276439228010667.0L / 6710886400,
     3542717254441859.0L / 28991029248, -39803268297948155.0L / 195689447424,
     75358832548684685.0L / 391378894848, -512408152157076175.0L / 5283615080448,
     2562040760785380875.0L / 126806761930752}};

// sum_{k=1..8} (-1)^k u_k(t) / nu^k, the correction c in the series 1 + c of the
// expansion, t = nu / sqrt(nu^2 + x^2) in (0, 1]; |c| < 1e-3 for nu > 128.
long double large_order_correction(long double t, long double nu) {
    const long double q = t * t, v = 1.0L / nu;
    long double u[kDebyeTerms];
    long double tk = t;
    for (int k = 0; k < kDebyeTerms; ++k, tk *= t) {
        long double p = kDebye[k][k + 1];
        for (int j = k; j >= 0; --j) p = p * q + kDebye[k][j];
        u[k] = tk * p;
    }
    long double c = 0.0L;
    for (int k = kDebyeTerms - 1; k >= 0; --k) c = v * ((k % 2 == 0 ? -u[k] : u[k]) + c);
    return c;
}

// log(e^x K_nu(x)) (scaled) or log K_nu(x) for nu > 128 by the uniform large-order
// expansion, S = sqrt(nu^2 + x^2):
//   log K_nu(x) = log(pi / 2) / 2 - log(S) / 2 - S + nu log((nu + S) / x) + log1p(c),
// c the series correction above; the scaled form adds x, with x - S = -nu^2 / (x + S) and
// (nu + S) / x = 1 + (nu + nu^2 / (x + S)) / x, free of cancellation at large x.  In
// extended precision, so that the logarithm is right to a few units of 1e-19 relative and
// its exponential to a few ulps of a double even near the ends of the double range.
long double log_k_large_order(double x, double nu, bool scaled) {
    const long double n = nu, a = x;
    const long double S = std::hypot(n, a);
    const long double g = (n * n) / (a + S);  // S - x
    const long double c = 0.5L * std::log(1.5707963267948966192313216916397514L) -
                          0.5L * std::log(S) + std::log1p(large_order_correction(n / S, n));
    const long double l = n * std::log1p((n + g) / a) - g + c;
    return scaled ? l : l - a;
}

// log K_{m+1}(x) - log K_m(x) for m > 127 by the same expansion, from differences formed
// exactly: with S_k = sqrt(k^2 + x^2), d = S_{m+1} - S_m = (2m + 1) / (S_{m+1} + S_m) and
//   (m + 1) log((m + 1 + S_{m+1}) / x) - m log((m + S_m) / x)
//     = log((m + 1 + S_{m+1}) / x) + m log1p((1 + d) / (m + S_m)),
// so that no term of the size of log K itself (about m log(2 m / x)) is cancelled.
long double log_k_large_order_step(double x, double m) {
    const long double n = m, a = x;
    const long double S0 = std::hypot(n, a), S1 = std::hypot(n + 1.0L, a);
    const long double d = (2.0L * n + 1.0L) / (S1 + S0);
    const long double series = std::log1p(large_order_correction((n + 1.0L) / S1, n + 1.0L)) -
                               std::log1p(large_order_correction(n / S0, n));
    return (std::log(n + 1.0L + S1) - std::log(a)) + n * std::log1p((1.0L + d) / (n + S0)) -
           d - 0.5L * std::log1p(d / S0) + series;
}

// exp(l) as a double; 0.0 unless it is a normal double.
double normal_exp(long double l) {
    if (!(l < 710.0L && l > -709.0L)) return 0.0;
    const double v = static_cast<double>(std::exp(l));
    return (v >= DBL_MIN && v <= DBL_MAX) ? v : 0.0;
}

// s + t = a + b exactly (a, b finite).
inline void two_sum(double a, double b, double &s, double &t) {
    s = a + b;
    const double bb = s - a;
    t = (a - (s - bb)) + (b - bb);
}

// val * 10^e10 * e^-shift as a double; 0.0 unless the result is a normal double.
//
// With val = m 2^k (m in [0.5, 1), exact), the logarithm
//   T = e10 ln 10 - shift
// is formed in double-double arithmetic and reduced to T = n ln 2 + r, |r| <= ln 2 / 2.
// Then the result is (m e^r) 2^(k + n): the binary exponent k + n is checked against
// the double range first, m e^r lies in [0.35, 1.42], and the final scaling by a power
// of two is exact whenever the result is normal.  No intermediate leaves the normal
// range, and the error is a few rounding errors whatever the sizes of e10 and shift.
// A result below DBL_MIN (subnormal) counts as underflow and gives 0.0; the test is
// made on the rounded result, so a value within an ulp of either bound may go either way.
double extended_to_double(double val, int e10, double shift) {
    if (!(val > 0.0 && val <= DBL_MAX)) return 0.0;
    int k = 0;
    const double m = std::frexp(val, &k);
    const double e = static_cast<double>(e10);
    // T = e (ln10_hi + ln10_lo) - shift
    const double a = e * ln10_hi;
    const double a_err = std::fma(e, ln10_hi, -a) + e * ln10_lo;
    double t_hi = 0.0, t_lo = 0.0;
    two_sum(a, -shift, t_hi, t_lo);
    t_lo += a_err;
    // n = nearest integer to T / ln 2; the binary exponent of the result is k + n (+-1).
    const double nd = std::nearbyint(t_hi / ln2_hi);
    if (!(std::fabs(nd) < 4096.0)) return 0.0;
    const int n = static_cast<int>(nd);
    const int exponent = k + n;
    if (exponent > DBL_MAX_EXP + 1 || exponent < DBL_MIN_EXP - 2) return 0.0;
    // r = T - n ln 2 (n ln2_hi exact in fma)
    const double r_hi = std::fma(-nd, ln2_hi, t_hi);
    const double r = r_hi + (t_lo - nd * ln2_lo);
    const double result = std::ldexp(m * std::exp(r), exponent);
    return (result >= DBL_MIN && result <= DBL_MAX) ? result : 0.0;
}

// The value bessel_k delivers from GSL's extended-range result r = val 10^e10 of
// e^x K_nu(x): 0.0 unless a normal double.
double value_of(const gsl_sf_result_e10 &r, double x, bool scaled) {
    const double val = r.val;
    if (r.e10 == 0) {
        // common case: the value needs no decimal exponent
        if (scaled) return (val >= DBL_MIN && val <= DBL_MAX) ? val : 0.0;
        if (x <= max_plain_exp) {
            const double plain = val * std::exp(-x);
            return (plain >= DBL_MIN && plain <= DBL_MAX) ? plain : 0.0;
        }
    }
    return extended_to_double(val, r.e10, scaled ? 0.0 : x);
}

}  // namespace

namespace korvat {
namespace detail {

// K_|nu|(x), or e^x K_|nu|(x) when scaled; 0.0 on overflow, underflow (including a
// subnormal result) and where no value is produced: x not in [DBL_MIN, 2^1022] (so
// x = 0, negative, subnormal, infinite or NaN), |nu| above 2^30 or NaN.  GSL is only
// called on arguments inside its domain, so its error handler is never reached.
double bessel_k(double x, double nu, bool scaled) {
    const double order = std::fabs(nu);
    if (!(x >= DBL_MIN && x <= max_argument && order <= max_order)) return 0.0;
    if (order > large_order) return normal_exp(log_k_large_order(x, order, scaled));
    gsl_sf_result_e10 r;
    gsl_sf_bessel_Knu_scaled_e10_e(order, x, &r);
    return value_of(r, x, scaled);
}

double log_bessel_k(double x, double nu, bool scaled) {
    const double order = std::fabs(nu);
    if (!(x >= DBL_MIN && x <= max_argument && order <= max_order)) return -HUGE_VAL;
    if (order > large_order) {
        const long double l = log_k_large_order(x, order, scaled);
        const double value = normal_exp(l);
        return value > 0.0 ? std::log(value) : static_cast<double>(l);
    }
    // one GSL evaluation serves both the value and, outside the double range, the logarithm
    gsl_sf_result_e10 r;
    gsl_sf_bessel_Knu_scaled_e10_e(order, x, &r);
    const double value = value_of(r, x, scaled);
    if (value > 0.0) return std::log(value);  // a normal double: its logarithm
    if (!(r.val > 0.0 && r.val <= DBL_MAX)) {
        // GSL's starting values K_mu, K_mu+1 (|mu| <= 1/2) overflow a double only for
        // order >= 1 at tiny arguments, where log K_nu(x) = log(Gamma(nu) / 2) + nu log(2 / x)
        // holds to rounding (the next terms are of relative order x^2)
        if (!(x < 1e-100 && order >= 1.0)) return -HUGE_VAL;
        const double l = (gsl_sf_lngamma(order) - ln2_hi) + order * (ln2_hi - std::log(x));
        return scaled ? l + x : l;
    }
    // log(val 10^e10) = e10 (ln10_hi + ln10_lo) + log(val), the large product first
    const double e = static_cast<double>(r.e10);
    const double l = e * ln10_hi + (e * ln10_lo + std::log(r.val));
    return scaled ? l : l - x;
}

double log_bessel_k_ratio(double x, double nu) {
    const double up = std::fabs(nu + 1.0), down = std::fabs(nu);
    const double lo = std::fmin(up, down), hi = std::fmax(up, down);
    if (x >= DBL_MIN && x <= max_argument && hi <= max_order) {
        if (hi > large_order) {
            // the expansion's step serves from order 127 up (its first omitted term is
            // below 1e-19 relative there)
            const double d = static_cast<double>(log_k_large_order_step(x, lo));
            return nu > 0.0 ? d : -d;  // |nu + 1| = lo + 1 for nu > 0, lo for nu < -1
        }
        // GSL's extended-range values val 10^e10: the quotient of the two significands
        // and the difference of the two decimal exponents, exact
        gsl_sf_result_e10 a, b;
        gsl_sf_bessel_Knu_scaled_e10_e(up, x, &a);
        gsl_sf_bessel_Knu_scaled_e10_e(down, x, &b);
        if (a.val > 0.0 && a.val <= DBL_MAX && b.val > 0.0 && b.val <= DBL_MAX) {
            const double e = static_cast<double>(a.e10 - b.e10);
            return e * ln10_hi + (e * ln10_lo + std::log(a.val / b.val));
        }
    }
    return log_bessel_k(x, nu + 1.0, true) - log_bessel_k(x, nu, true);
}

}  // namespace detail
}  // namespace korvat

namespace {

// One request at argument x: the value into *out when nseq < 2 (nseq < 1 gives 0.0),
// else the orders |nu| + j, j < nseq, into seq[0..nseq) with *out = 0.0.
void bessel_request(double x, double nu, bool scaled, int nseq, double *out, double *seq) {
    if (nseq < 2) {
        *out = nseq == 1 ? korvat::detail::bessel_k(x, nu, scaled) : 0.0;
        return;
    }
    const double order = std::fabs(nu);
    *out = 0.0;
    for (int j = 0; j < nseq; ++j) seq[j] = korvat::detail::bessel_k(x, order + j, scaled);
}

}  // namespace

namespace korvat {
namespace detail {

void BesselK(double x, int count, double nu, int scaled, int nseq, double *out, double *outseq) {
    const std::size_t c = korvat::detail::usize(count);
    if (c == 0) return;
    // every request is the same: compute the first, copy it to the others
    bessel_request(x, nu, scaled != 0, nseq, out, outseq);
    const std::size_t m = nseq >= 2 ? static_cast<std::size_t>(nseq) : 0;
    for (std::size_t i = 1; i < c; ++i) {
        out[i] = out[0];
        for (std::size_t j = 0; j < m; ++j) outseq[i * m + j] = outseq[j];
    }
}

void BesselK1(const double *xs, int count, double nu, int scaled, int nseq, double *out,
              double *outseq) {
    const std::size_t c = korvat::detail::usize(count);
    const std::size_t m = nseq >= 2 ? static_cast<std::size_t>(nseq) : 0;
    for (std::size_t i = 0; i < c; ++i)
        bessel_request(xs[i], nu, scaled != 0, nseq, out + i, outseq + i * m);
}

}  // namespace detail
}  // namespace korvat
