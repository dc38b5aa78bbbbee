// The Bessel triple: log(e^x K_nu(x)), K_nu+1(x) / K_nu(x) and d log K_nu(x) / d nu for
// one order and many arguments, from one trapezoid sum of the integral
//   K_nu(x) = int_0^inf exp(-x cosh t) cosh(nu t) dt,
// with the present GSL path (and its Richardson derivative) outside the region where the
// quadrature is used and checked against 40-digit values (|nu| <= 64, 1e-8 <= x <= 1e5;
// tests/reference/bessel_triple.csv): there K to 1e-13 relative, the ratio to 1e-13 and
// the derivative to 1e-12 (absolute below 1), in fact about 1e-14 everywhere.
//
// Method.  With n = |nu|, phi(t) = n t - x (cosh t - 1) peaks at t* = asinh(n / x) with
// curvature kappa = x cosh t* = sqrt(x^2 + n^2).  The integrands
//   cosh(nu t) e^(-x (cosh t - 1)),  cosh((nu + 1) t) e^(...),  t sinh(n t) e^(...)
// are even and analytic in the strip |Im t| < pi / 2, so the trapezoid rule on nodes
// t_k = k h converges geometrically; the step from the strip bound below (h about
// 0.7 / sqrt(kappa) for large kappa, 0.25 for small) gives the sums to about 1e-16
// relative, below their rounding errors, with 12 to 30 nodes.  The nodes run
// over the range where phi is within L = 40 of its peak for both orders n and |nu + 1|,
// starting at k0 > 0 when the peak lies far out (small x, large order).  Each node costs
// one exponential e^(phi(t_k) - phi*); cosh t - 1, sinh t, e^(-2 n t) and the two
// exponentials of cosh((nu + 1) t) are carried from node to node by exact rotations and
// products, all of positive terms.
// With the sums scaled by e^phi*, nothing overflows:
//   log(e^x K_nu) = phi* + log(h A / 2),  ratio = B / A,  d = sign(nu) D / A.
// The sums run on 1, 2 or 4 lanes (scalar, SSE2, AVX chosen at run time), each lane one
// argument with its own plan; every target performs the same operations in the same
// order without FMA, with SLEEF's non-FMA exponentials (purec, sse2, avx), so the results
// are identical bit for bit on every x86-64.
#include "bessel_triple.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bessel_triple_kernel.h"
#include "detail.h"

#if defined(__x86_64__)
#include <sleef.h>
#endif

namespace korvat {
namespace detail {

namespace {

using triple::Block;
using triple::kMaxLanes;

constexpr double kMaxOrder = 64.0;
constexpr double kMinArgument = 1e-8;
constexpr double kMaxArgument = 1e5;

// Depth of the truncated tails below the peak of the exponent (e^-40 = 4e-18).
constexpr double kTail = 40.0;
// Discretisation error of the trapezoid rule at step h for an integrand analytic in
// |Im t| < pi/2: about exp(-2 pi v / h) M(v) / M(0) for any v in the strip, M(v) the
// integral of |f(u + i v)|.  By the saddle point, log(M(v) / M(0)) <= kappa (-log cos v)
// (F(y) = nu asinh(nu / y) - sqrt(y^2 + nu^2) has F'(y) = -sqrt(y^2 + nu^2) / y).  The
// step is the largest h with  2 pi v / h >= kLogTolerance + kappa (-log cos v)  for some
// v <= kMaxStrip, taken at the top of kappa's quarter octave.
constexpr double kLogTolerance = 38.0;
constexpr double kMaxStrip = 1.45;
// Quarter-octave bins of kappa: bin j holds [2^(j/4), 2^((j+1)/4)); kappa lies in
// [1e-8, 1.1e5], bins -107 .. 67.
constexpr int kFirstBin = -110;
constexpr int kBins = 180;

// max over v in (0, kMaxStrip] of 2 pi v / (kLogTolerance - kappa log cos v): the
// ratio is unimodal in v (its denominator is convex), so a golden-section search.
double step_for_curvature(double kappa) {
    auto f = [kappa](double v) {
        return 6.283185307179586 * v / (kLogTolerance - kappa * std::log(std::cos(v)));
    };
    const double g = 0.6180339887498949;
    double a = 0.0, b = kMaxStrip;
    double c = b - g * (b - a), d = a + g * (b - a), fc = f(c), fd = f(d);
    for (int it = 0; it < 40; ++it) {
        if (fc < fd) {
            a = c;
            c = d;
            fc = fd;
            d = a + g * (b - a);
            fd = f(d);
        } else {
            b = d;
            d = c;
            fd = fc;
            c = b - g * (b - a);
            fc = f(c);
        }
    }
    const double fb = f(kMaxStrip);
    return fb > fc ? fb : fc;
}

// y = m 2^e with m in [0.5, 1) for a positive normal y (frexp's split, from the bits).
inline double split_binary(double y, int &e) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &y, sizeof bits);
    e = static_cast<int>((bits >> 52) & 0x7ff) - 1022;
    bits = (bits & 0x000fffffffffffffULL) | 0x3fe0000000000000ULL;
    double m = 0.0;
    std::memcpy(&m, &bits, sizeof m);
    return m;
}

// floor(4 log2 kappa), kappa > 0 normal, from its binary exponent and three comparisons.
int quarter_octave(double kappa) {
    int e = 0;
    const double m = split_binary(kappa, e);  // m in [0.5, 1)
    int j = 4 * (e - 1);
    j += (m >= 0.59460355750136053) + (m >= 0.70710678118654752) + (m >= 0.84089641525371454);
    return j;
}

// Constants of one bin at one order: the step and its constants for curvatures up to
// the top of the bin, and the tail widths for curvatures down to its bottom.
struct Step {
    bool filled = false;
    double h, cmh, shh, chh, eh, emh, q, mq;
    double left, right;
};

// The left end: phi falls by at least kappa (d - 1 + e^-d) at t* - d, which is at least
// L for d = sqrt(2 r) + r, r = L / kappa.  The right end: by at least kappa (cosh d - 1)
// at t* + d, at least L for d = acosh(1 + r).
Step &step_for(std::vector<Step> &steps, int bin, double n, double c1, double c2) {
    int j = bin < kFirstBin ? kFirstBin : bin;
    if (j >= kFirstBin + kBins) j = kFirstBin + kBins - 1;
    Step &s = steps[static_cast<size_t>(j - kFirstBin)];
    if (!s.filled) {
        const double r = kTail / std::exp2(0.25 * static_cast<double>(j));
        s.left = std::sqrt(2.0 * r) + r;
        s.right = std::log1p(r + std::sqrt(r * (2.0 + r)));
        const double h = step_for_curvature(std::exp2(0.25 * static_cast<double>(j + 1)));
        const double half = std::sinh(0.5 * h);
        s.h = h;
        s.cmh = 2.0 * half * half;
        s.shh = std::sinh(h);
        s.chh = std::cosh(h);
        s.eh = std::exp(c1 * h);
        s.emh = std::exp(c2 * h);
        s.q = std::exp(-2.0 * n * h);
        s.mq = -std::expm1(-2.0 * n * h);
        s.filled = true;
    }
    return s;
}

// asinh(mu / x) with kappa = sqrt(x^2 + mu^2).
inline double peak(double mu, double x, double kappa) {
    return mu == 0.0 ? 0.0 : std::log((mu + kappa) / x);
}

// An upper bound of log y (y > 0 normal), at most 0.09 above it, without a logarithm:
// y = m 2^e, m in [0.5, 1), log m = log(1 + u) <= u - u^2 / 2 (u = m - 1 < 0: every
// further term of the series is negative).
inline double log_upper(double y) {
    int e = 0;
    const double u = split_binary(y, e) - 1.0;
    return static_cast<double>(e) * 0.6931471805599453 + (u - 0.5 * (u * u));
}

// An upper bound of asinh(mu / x), within 0.09.
inline double peak_upper(double mu, double x, double kappa) {
    return mu == 0.0 ? 0.0 : log_upper((mu + kappa) / x);
}

// Lane l of b: the plan of the sums at argument x, order n = |nu|, n1 = |nu + 1|.
// c1, c2: the rates of u and w (see Block).
void plan_lane(Block &b, int l, double x, double n, double n1, double c1, double c2,
               std::vector<Step> &steps) {
    const double lo = n < n1 ? n : n1, hi = n < n1 ? n1 : n;
    const double kappa_lo = std::sqrt(x * x + lo * lo), kappa_hi = std::sqrt(x * x + hi * hi);
    const double kappa = n == lo ? kappa_lo : kappa_hi;
    const Step &s = step_for(steps, quarter_octave(kappa_hi), n, c1, c2);
    const Step &tails = step_for(steps, quarter_octave(kappa_lo), n, c1, c2);
    // phi* = n t* - x (cosh t* - 1), x (cosh t* - 1) = kappa - x = n^2 / (kappa + x)
    b.phi[l] = n * peak(n, x, kappa) - (n * n) / (kappa + x);
    // both orders' ranges, with the wider tails of the smaller curvature; the right end
    // from an upper bound of the peak, the left end (a start after t = 0, for far peaks)
    // from the peak itself
    const double t_hi = peak_upper(hi, x, kappa_hi) + tails.right;
    const double h = s.h;
    double t_lo = peak_upper(lo, x, kappa_lo) - tails.left;
    if (t_lo > h) t_lo = peak(lo, x, kappa_lo) - tails.left;
    const double k0 = t_lo > h ? std::floor(t_lo / h) : 0.0;
    const double k1 = std::ceil(t_hi / h);
    b.x[l] = x;
    b.k0[l] = k0;
    b.count[l] = k1 - k0 + 1.0;
    b.h[l] = h;
    b.cmh[l] = s.cmh;
    b.shh[l] = s.shh;
    b.chh[l] = s.chh;
    b.eh[l] = s.eh;
    b.emh[l] = s.emh;
    b.q[l] = s.q;
    b.mq[l] = s.mq;
    if (k0 == 0.0) {
        b.cm[l] = 0.0;
        b.sh[l] = 0.0;
        b.u[l] = 1.0;
        b.w[l] = 1.0;
        b.p[l] = 1.0;
        b.m[l] = 0.0;
        b.wt[l] = 0.5;
    } else {
        const double t0 = k0 * h;
        const double half = std::sinh(0.5 * t0);
        b.cm[l] = 2.0 * half * half;
        b.sh[l] = std::sinh(t0);
        b.u[l] = std::exp(c1 * t0);
        b.w[l] = std::exp(c2 * t0);
        b.p[l] = std::exp(-2.0 * n * t0);
        b.m[l] = -std::expm1(-2.0 * n * t0);
        b.wt[l] = 1.0;
    }
    const int c = static_cast<int>(b.count[l]);
    if (c > b.nodes) b.nodes = c;
}

// A lane that contributes nothing (count 0, harmless values).
void idle_lane(Block &b, int l) {
    b.x[l] = 1.0;
    b.phi[l] = b.k0[l] = b.count[l] = 0.0;
    b.h[l] = 1.0;
    b.cm[l] = b.sh[l] = b.m[l] = 0.0;
    b.u[l] = b.w[l] = b.p[l] = b.wt[l] = 1.0;
    b.cmh[l] = b.shh[l] = b.mq[l] = 0.0;
    b.chh[l] = b.eh[l] = b.emh[l] = b.q[l] = 1.0;
}

#if defined(__x86_64__)
typedef double v2d __attribute__((vector_size(16)));
struct ScalarExp {
    static inline void apply(double &a) { a = Sleef_expd1_u10purec(a); }
};
struct Sse2Exp {
    static inline void apply(v2d &a) {
        a = reinterpret_cast<v2d>(Sleef_expd2_u10sse2(reinterpret_cast<__m128d>(a)));
    }
};
#else
struct ScalarExp {
    static inline void apply(double &a) { a = std::exp(a); }
};
#endif

int lanes_of(TripleTarget t) {
    switch (t) {
    case TripleTarget::avx: return 4;
    case TripleTarget::sse2: return 2;
    default: return 1;
    }
}

void sums(TripleTarget t, const Block &b, double n, double *A, double *B, double *D) {
#if defined(__x86_64__)
    if (t == TripleTarget::avx) {
        triple::block_sums_avx(b, n, A, B, D);
        return;
    }
    if (t == TripleTarget::sse2) {
        triple::block_sums<v2d, 2, Sse2Exp>(b, n, A, B, D);
        return;
    }
#endif
    triple::block_sums<double, 1, ScalarExp>(b, n, A, B, D);
}

// The present path at one argument.
void fallback_triple(double nu, double x, TripleFallback fallback, double *log_k, double *ratio,
                     double *dlog) {
    const double k0 = bessel_k(x, nu, true);
    if (log_k != nullptr) *log_k = log_bessel_k(x, nu, true);
    if (ratio != nullptr) {
        double r = bessel_k(x, nu + 1.0, true) / k0;
        // at tiny arguments of a large order K_nu and K_nu+1 overflow a double (their
        // quotient is 0/0, x/0 or 0/x) while the ratio itself may be moderate: its logarithm
        // from the extended-range values gives it
        if (!(r > 0.0 && r <= DBL_MAX)) r = std::exp(log_bessel_k_ratio(x, nu));
        *ratio = r;
    }
    if (dlog != nullptr)
        order_derivative(&nu, 1, &x, 1e-08, 0.0001, 6, 2,
                         fallback == TripleFallback::scaled ? KForm::scaled : KForm::plain, dlog);
}

}  // namespace

TripleTarget resolved_triple_target(TripleTarget requested) {
#if defined(__x86_64__)
    const bool avx = __builtin_cpu_supports("avx");
    if (requested == TripleTarget::automatic) return avx ? TripleTarget::avx : TripleTarget::sse2;
    if (requested == TripleTarget::avx && !avx) return TripleTarget::sse2;
    return requested;
#else
    (void)requested;
    return TripleTarget::scalar;
#endif
}

bool triple_by_quadrature(double nu, double x) {
    return std::fabs(nu) <= kMaxOrder && x >= kMinArgument && x <= kMaxArgument;
}

void bessel_triples(double nu, const double *xs, size_t n, double *log_k, double *ratio,
                    double *dlog, TripleFallback fallback, TripleTarget target) {
    if (n == 0) return;
    const TripleTarget t = resolved_triple_target(target);
    const size_t lanes = static_cast<size_t>(lanes_of(t));
    const double order = std::fabs(nu), order1 = std::fabs(nu + 1.0);
    const bool nonnegative = !(nu < 0.0);
    const double sign = nonnegative ? 1.0 : -1.0;
    const double c1 = nonnegative ? 1.0 : 1.0 - 2.0 * order;
    const double c2 = nonnegative ? -(2.0 * order + 1.0) : -1.0;
    std::vector<Step> steps(std::fabs(nu) <= kMaxOrder ? static_cast<size_t>(kBins) : 0);
    Block b;
    size_t index[kMaxLanes];
    double A[kMaxLanes], B[kMaxLanes], D[kMaxLanes];
    size_t i = 0;
    while (i < n) {
        // gather up to `lanes` arguments of the region; the others take the present path
        b.nodes = 0;
        size_t used = 0;
        for (; i < n && used < lanes; ++i) {
            const double x = xs[i];
            if (!triple_by_quadrature(nu, x)) {
                fallback_triple(nu, x, fallback, log_k ? log_k + i : nullptr,
                                ratio ? ratio + i : nullptr, dlog ? dlog + i : nullptr);
                continue;
            }
            plan_lane(b, static_cast<int>(used), x, order, order1, c1, c2, steps);
            index[used++] = i;
        }
        if (used == 0) continue;
        for (size_t l = used; l < lanes; ++l) idle_lane(b, static_cast<int>(l));
        sums(t, b, order, A, B, D);
        for (size_t l = 0; l < used; ++l) {
            const size_t k = index[l];
            if (log_k != nullptr) log_k[k] = b.phi[l] + std::log((0.5 * b.h[l]) * A[l]);
            if (ratio != nullptr) ratio[k] = B[l] / A[l];
            if (dlog != nullptr) dlog[k] = sign * (D[l] / A[l]);
        }
    }
}

}  // namespace detail
}  // namespace korvat
