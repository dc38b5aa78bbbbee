// Modified Bessel function of the second kind K_nu(x) of real order at a real argument,
// plain and exponentially scaled (e^x K_nu(x)), on GSL's extended-range scaled routine.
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
// GSL reaches an order by forward recurrence, one step per unit of order (seconds near
// 2^30); above this order the value is first screened for certain overflow or underflow.
constexpr double large_order = 1000.0;
// Largest order at which the logarithm of a value outside the double range is taken from
// GSL's extended-range result (at most this many recurrence steps); above it the leading
// large-order term, whose error is below 0.1 / nu (under 2e-6 here) where |log K| > 700.
constexpr double max_recurrence_order = 65536.0;

// Leading term of the uniform large-order expansion, z = x / nu, s = sqrt(1 + z^2):
//   log K_nu(x) ~ log(pi / (2 nu)) / 2 - log(s) / 2 - nu (s + log(z / (1 + s))),
// the scaled form x + log K_nu(x) with nu (z - s - log(z / (1 + s))) written as
// nu (log1p((1 + r) / z) - r), r = 1 / (z + s), free of cancellation.  For nu > 1000
// it is within 1e-3 of the true logarithm.
double log_k_large_order(double x, double nu, bool scaled) {
    const double z = x / nu;
    const double s = std::hypot(1.0, z);
    const double c = 0.5 * std::log(3.141592653589793 / (2.0 * nu)) - 0.5 * std::log(s);
    if (!scaled) return c - nu * (s + std::log(z / (1.0 + s)));
    const double r = 1.0 / (z + s);
    return nu * (std::log1p((1.0 + r) / z) - r) + c;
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
    if (order > large_order) {
        // a margin of e^2 on either side of the normal range (log DBL_MAX, log DBL_MIN)
        const double l = log_k_large_order(x, order, scaled);
        if (!(l < 711.78 && l > -710.4)) return 0.0;
    }
    gsl_sf_result_e10 r;
    gsl_sf_bessel_Knu_scaled_e10_e(order, x, &r);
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

double log_bessel_k(double x, double nu, bool scaled) {
    const double value = bessel_k(x, nu, scaled);
    if (value > 0.0) return std::log(value);  // a normal double: its logarithm
    const double order = std::fabs(nu);
    if (!(x >= DBL_MIN && x <= max_argument && order <= max_order)) return -HUGE_VAL;
    if (order > max_recurrence_order) return log_k_large_order(x, order, scaled);
    gsl_sf_result_e10 r;
    gsl_sf_bessel_Knu_scaled_e10_e(order, x, &r);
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
