// The Bessel triple behind the GIG moments: for one order and many arguments,
// log(e^x K_nu(x)), the ratio K_nu+1(x) / K_nu(x) and d log K_nu(x) / d nu together.
#ifndef KORVAT_BESSEL_TRIPLE_H
#define KORVAT_BESSEL_TRIPLE_H

#include <cstddef>

namespace korvat {
namespace detail {

// Which code sums the quadrature: the widest the processor offers (automatic), or one
// named width (the tests compare them).  A width the processor lacks falls back to the
// next narrower one.
enum class TripleTarget { automatic, scalar, sse2, avx };

// The target automatic resolves to on this processor.
TripleTarget resolved_triple_target(TripleTarget requested);

// Which derivative the values outside the quadrature region take (the present path:
// GSL values and the Richardson derivative of the scaled or of the plain function).
enum class TripleFallback { scaled, plain };

// True when (nu, x) lies in the region where the quadrature is used and checked:
// |nu| <= 64 and 1e-8 <= x <= 1e5.
bool triple_by_quadrature(double nu, double x);

// For i < n, with x = xs[i]:
//   log_k[i] = log(e^x K_nu(x)),  ratio[i] = K_nu+1(x) / K_nu(x),
//   dlog[i]  = d log K_nu(x) / d nu.
// Inside the quadrature region all three come from one trapezoid sum of
// K_nu(x) = int_0^inf exp(-x cosh t) cosh(nu t) dt and are finite; outside it from the
// present path: log_bessel_k (the extended-range logarithm; -inf where no value exists),
// the ratio of two scaled GSL values and the Richardson derivative of the given form.  Any of the
// outputs may be null (not written).  No state; safe from any thread.
void bessel_triples(double nu, const double *xs, std::size_t n, double *log_k, double *ratio,
                    double *dlog, TripleFallback fallback,
                    TripleTarget target = TripleTarget::automatic);

}  // namespace detail
}  // namespace korvat

#endif
