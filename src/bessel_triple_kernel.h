// The trapezoid sums of the Bessel triple over a block of W arguments that share one
// order, written once for every lane width V (double, or a GCC vector of W doubles).
// Included by bessel_triple.cpp and by the translation unit compiled for wider vectors;
// it uses no library template, so nothing here can be merged across targets.
#ifndef KORVAT_BESSEL_TRIPLE_KERNEL_H
#define KORVAT_BESSEL_TRIPLE_KERNEL_H

#include <cstring>

namespace korvat {
namespace detail {
namespace triple {

// Largest lane width of any target.
constexpr int kMaxLanes = 4;

// One block of lanes: per lane the argument, the shift phi of the exponent, the first
// node index k0 and the node count, the step h with its constants, and the values the
// rotations carry at the first node t0 = k0 h:
//   cm = cosh t0 - 1, sh = sinh t0, p = e^(-2 |nu| t0), m = 1 - p,
//   u = e^(c1 t0), w = e^(c2 t0) with cosh((nu + 1) t) = e^(|nu| t) (e^(c1 t) + e^(c2 t)) / 2
//     (c1 = 1, c2 = -(2 |nu| + 1) for nu >= 0; c1 = 1 - 2 |nu|, c2 = -1 for nu < 0),
//   wt = trapezoid weight of the first node (1/2 at t0 = 0, else 1);
// and the step constants cmh = cosh h - 1, shh = sinh h, chh = cosh h, eh = e^(c1 h),
// emh = e^(c2 h), q = e^(-2 |nu| h), mq = 1 - q.  A lane with count 0 contributes nothing.
// At nu = -1/2, u stays 1 and w equals p bit for bit, so the two sums below are equal.
struct Block {
    double x[kMaxLanes], phi[kMaxLanes], k0[kMaxLanes], count[kMaxLanes], h[kMaxLanes];
    double cm[kMaxLanes], sh[kMaxLanes], u[kMaxLanes], w[kMaxLanes], p[kMaxLanes],
        m[kMaxLanes], wt[kMaxLanes];
    double cmh[kMaxLanes], shh[kMaxLanes], chh[kMaxLanes], eh[kMaxLanes], emh[kMaxLanes],
        q[kMaxLanes], mq[kMaxLanes];
    int nodes;  // largest count of the block
};

// v = the lanes at src (no vector passes by value: the unit for wide lanes is compiled
// for another instruction set than its callers).
template <class V>
inline __attribute__((always_inline)) void load(V &v, const double *src) {
    std::memcpy(&v, src, sizeof v);
}

// Sums of one block, per lane (factors e^phi h / 2 left out):
//   A = sum' e^a (1 + p),  B = sum' e^a (u + w),
//   D = sum' e^a t m,  a = |nu| t - x cm - phi,
// which are int cosh(nu t), cosh((nu + 1) t) and t sinh(|nu| t) against exp(-x (cosh t - 1)).
template <class V, int W, class Exp>
inline __attribute__((always_inline)) void block_sums(const Block &b, double order,
                                                       double *A_out, double *B_out,
                                                       double *D_out) {
    static_assert(sizeof(V) == W * sizeof(double), "lane width");
    V x, phi, k0, count, h, cmh, shh, chh, eh, emh, q, mq, cm, sh, u, w, p, m, wt;
    load(x, b.x);
    load(phi, b.phi);
    load(k0, b.k0);
    load(count, b.count);
    load(h, b.h);
    load(cmh, b.cmh);
    load(shh, b.shh);
    load(chh, b.chh);
    load(eh, b.eh);
    load(emh, b.emh);
    load(q, b.q);
    load(mq, b.mq);
    load(cm, b.cm);
    load(sh, b.sh);
    load(u, b.u);
    load(w, b.w);
    load(p, b.p);
    load(m, b.m);
    load(wt, b.wt);
    const V zero{};
    const V one = zero + 1.0;
    const V none = zero - __builtin_inf();
    const V nu = zero + order;
    V A = zero, B = zero, D = zero, k = zero;
    for (int s = 0; s < b.nodes; ++s) {
        const V t = (k0 + k) * h;
        V a = (nu * t - x * cm) - phi;
        a = k < count ? a : none;
        Exp::apply(a);
        const V E = a * wt;
        A = A + E * (one + p);
        B = B + E * (u + w);
        D = D + E * (t * m);
        const V cm_next = ((cm * cmh + cm) + cmh) + sh * shh;
        sh = sh * chh + (cm * shh + shh);
        cm = cm_next;
        u = u * eh;
        w = w * emh;
        m = m + p * mq;
        p = p * q;
        wt = one;
        k = k + 1.0;
    }
    std::memcpy(A_out, &A, sizeof A);
    std::memcpy(B_out, &B, sizeof B);
    std::memcpy(D_out, &D, sizeof D);
}

// The block sums on the 4-lane target (compiled for AVX in its own translation unit).
void block_sums_avx(const Block &b, double order, double *A, double *B, double *D);

}  // namespace triple
}  // namespace detail
}  // namespace korvat

#endif
