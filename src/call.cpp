// The host's .Call boundary: the EM drivers and posterior routines with R's own
// vectors.  The data (and every vector a routine only reads) are used where R keeps
// them; only the vectors a routine writes are copied, into the list it returns.  Every
// argument is checked here, before any C++ code with objects to destroy runs, so that
// an R error (a longjmp) never crosses a C++ frame; R objects are allocated only here.
#include <Rinternals.h>

#include <cstddef>

#include "detail.h"
#include "drivers.h"
#include "routines.h"

namespace {

namespace kd = korvat::detail;

enum class Type : unsigned char { integer, real };

// The length an argument must have, from the sizes n, p, G, q and max_iter.
enum class Size : unsigned char {
    one,    // a scalar
    n,      // one per observation (labels)
    np,     // the data, n x p column-major
    G,      // one per component (pi)
    Gp,     // G blocks of p
    Gpp,    // G blocks of p x p
    G2,     // G pairs
    G2p,    // G blocks of p pairs
    Gpq,    // G blocks of p x q (loadings)
    trace,  // max(max_iter, 3) trace entries
    nG      // n x G posterior matrix
};

// How an argument travels: read where R keeps it, copied and written (returned), or
// allocated here and written (returned; not an argument).
enum class Role : unsigned char { read, written, made };

struct Arg {
    const char *name;
    Type type;
    Size size;
    Role role;
};

// The sizes that fix every length; a scalar argument of one of these names sets it.
struct Sizes {
    double n = -1, p = -1, G = -1, q = -1, max_iter = -1;
};

constexpr int kMaxArgs = 24;
constexpr int kMaxThreads = 1024;

using Routine = void (*)(void *const *a, int threads);

const char *type_name(Type t) { return t == Type::integer ? "integer" : "double"; }

double expected_length(Size s, const Sizes &z) {
    switch (s) {
    case Size::one: return 1;
    case Size::n: return z.n;
    case Size::np: return z.n * z.p;
    case Size::G: return z.G;
    case Size::Gp: return z.G * z.p;
    case Size::Gpp: return z.G * z.p * z.p;
    case Size::G2: return 2 * z.G;
    case Size::G2p: return 2 * z.G * z.p;
    case Size::Gpq: return z.G * z.p * z.q;
    case Size::trace: return z.max_iter > 3 ? z.max_iter : 3;
    case Size::nG: return z.n * z.G;
    }
    return -1;
}

bool same(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Checks every argument and the thread count (an R error names the first that is wrong),
// copies the written vectors into the returned list, allocates the made ones, and runs
// the routine on pointers to R's vectors.  Only plain data live in this frame.
SEXP checked_call(const char *routine, const Arg *args_layout, int count, const SEXP *args,
                  SEXP threads, Routine run) {
    Sizes z;
    int k = 0;
    for (int i = 0; i < count; ++i) {
        if (args_layout[i].role == Role::made) continue;
        const SEXP a = args[k++];
        const Arg &s = args_layout[i];
        const SEXPTYPE want = s.type == Type::integer ? INTSXP : REALSXP;
        if (static_cast<SEXPTYPE>(TYPEOF(a)) != want)
            Rf_error("%s: '%s' must be a %s vector", routine, s.name, type_name(s.type));
        if (s.size == Size::one && s.type == Type::integer) {
            if (XLENGTH(a) != 1) Rf_error("%s: '%s' must be one integer", routine, s.name);
            const int v = INTEGER(a)[0];
            double *target = same(s.name, "n")          ? &z.n
                             : same(s.name, "p")        ? &z.p
                             : same(s.name, "G")        ? &z.G
                             : same(s.name, "q")        ? &z.q
                             : same(s.name, "max_iter") ? &z.max_iter
                                                        : nullptr;
            if (target != nullptr) {
                if (v == NA_INTEGER || v < 1)
                    Rf_error("%s: '%s' must be at least 1", routine, s.name);
                *target = v;
            }
        }
    }
    if (z.q > z.p) Rf_error("%s: 'q' must not exceed 'p'", routine);
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
        INTEGER(threads)[0] < 1 || INTEGER(threads)[0] > kMaxThreads)
        Rf_error("%s: 'threads' must be one integer from 1 to %d", routine, kMaxThreads);

    int nout = 0;
    k = 0;
    for (int i = 0; i < count; ++i) {
        const Arg &s = args_layout[i];
        if (s.role != Role::read) ++nout;
        if (s.role == Role::made) continue;
        const double want = expected_length(s.size, z);
        if (static_cast<double>(XLENGTH(args[k])) != want)
            Rf_error("%s: '%s' has %.0f values where %.0f are needed", routine, s.name,
                     static_cast<double>(XLENGTH(args[k])), want);
        ++k;
    }

    const SEXP out = PROTECT(Rf_allocVector(VECSXP, nout));
    const SEXP names = PROTECT(Rf_allocVector(STRSXP, nout));
    void *ptr[kMaxArgs];
    int o = 0;
    k = 0;
    for (int i = 0; i < count; ++i) {
        const Arg &s = args_layout[i];
        SEXP v;
        if (s.role == Role::made) {
            const R_xlen_t len = static_cast<R_xlen_t>(expected_length(s.size, z));
            v = Rf_allocVector(s.type == Type::integer ? INTSXP : REALSXP, len);
            if (s.type == Type::integer)
                for (R_xlen_t j = 0; j < len; ++j) INTEGER(v)[j] = 0;
            else
                for (R_xlen_t j = 0; j < len; ++j) REAL(v)[j] = 0.0;
        } else {
            v = args[k++];
            if (s.role == Role::written) v = Rf_duplicate(v);
        }
        if (s.role != Role::read) {
            SET_VECTOR_ELT(out, o, v);
            SET_STRING_ELT(names, o, Rf_mkChar(s.name));
            ++o;
        }
        ptr[i] = s.type == Type::integer ? static_cast<void *>(INTEGER(v))
                                         : static_cast<void *>(REAL(v));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    run(ptr, INTEGER(threads)[0]);
    UNPROTECT(2);
    return out;
}

template <class T>
T *at(void *const *a, int k) {
    return static_cast<T *>(a[k]);
}
double *d(void *const *a, int k) { return at<double>(a, k); }
const int *i(void *const *a, int k) { return at<const int>(a, k); }
int *iw(void *const *a, int k) { return at<int>(a, k); }

// Runs f, which must not let an exception out (the drivers end a failed run cleanly).
template <class F>
void guarded(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

constexpr Type I = Type::integer, R = Type::real;
constexpr Role rd = Role::read, wr = Role::written, mk = Role::made;

// ---- GH ----
constexpr Arg kGhFit[] = {
    {"mu", R, Size::Gp, wr},     {"alpha", R, Size::Gp, wr},   {"sigma", R, Size::Gpp, wr},
    {"ol", R, Size::G2, wr},     {"n", I, Size::one, rd},      {"p", I, Size::one, rd},
    {"G", I, Size::one, rd},     {"trace", R, Size::trace, wr}, {"max_iter", I, Size::one, rd},
    {"tol", R, Size::one, rd},   {"labels", I, Size::n, rd},   {"pi", R, Size::G, wr},
    {"power", I, Size::one, rd}, {"x", R, Size::np, rd},       {"n_filled", I, Size::one, mk}};
void run_gh_fit(void *const *a, int threads) {
    guarded([&] {
        kd::gh_fit(d(a, 0), d(a, 1), d(a, 2), d(a, 3), i(a, 4), i(a, 5), i(a, 6), d(a, 7),
                   i(a, 8), d(a, 9), i(a, 10), d(a, 11), i(a, 12), d(a, 13), iw(a, 14), threads);
    });
}

constexpr Arg kGhPosterior[] = {
    {"mu", R, Size::Gp, rd}, {"alpha", R, Size::Gp, rd}, {"sigma", R, Size::Gpp, rd},
    {"ol", R, Size::G2, rd}, {"n", I, Size::one, rd},    {"p", I, Size::one, rd},
    {"G", I, Size::one, rd}, {"pi", R, Size::G, rd},     {"x", R, Size::np, rd},
    {"z", R, Size::nG, mk}};
void run_gh_posterior(void *const *a, int threads) {
    guarded([&] {
        kd::gh_posterior(d(a, 0), d(a, 1), d(a, 2), d(a, 3), i(a, 4), i(a, 5), i(a, 6), d(a, 7),
                         d(a, 8), d(a, 9), threads);
    });
}
void run_fa_posterior(void *const *a, int threads) {
    guarded([&] {
        kd::fa_posterior(d(a, 0), d(a, 1), d(a, 2), d(a, 3), i(a, 4), i(a, 5), i(a, 6), d(a, 7),
                         d(a, 8), d(a, 9), threads);
    });
}

// ---- MS and MSr ----
constexpr Arg kMsFit[] = {
    {"mu", R, Size::Gp, wr},       {"phi", R, Size::Gp, wr},      {"alpha", R, Size::Gp, wr},
    {"ol_ms", R, Size::G2p, wr},   {"gamma", R, Size::Gpp, wr},   {"x", R, Size::np, rd},
    {"trace", R, Size::trace, wr}, {"max_iter", I, Size::one, rd}, {"n", I, Size::one, rd},
    {"p", I, Size::one, rd},       {"G", I, Size::one, rd},       {"tol", R, Size::one, rd},
    {"labels", I, Size::n, rd},    {"pi", R, Size::G, wr},        {"power", I, Size::one, rd},
    {"n_filled", I, Size::one, mk}};
void run_ms_fit(void *const *a, int threads) {
    guarded([&] {
        kd::ms_fit(d(a, 0), d(a, 1), d(a, 2), d(a, 3), d(a, 4), d(a, 5), d(a, 6), i(a, 7),
                   i(a, 8), i(a, 9), i(a, 10), d(a, 11), i(a, 12), d(a, 13), i(a, 14), iw(a, 15),
                   threads);
    });
}
void run_msr_fit(void *const *a, int threads) {
    guarded([&] {
        kd::msr_fit(d(a, 0), d(a, 1), d(a, 2), d(a, 3), d(a, 4), d(a, 5), d(a, 6), i(a, 7),
                    i(a, 8), i(a, 9), i(a, 10), d(a, 11), i(a, 12), d(a, 13), i(a, 14),
                    iw(a, 15), threads);
    });
}

constexpr Arg kMsPosterior[] = {
    {"mu", R, Size::Gp, rd},   {"phi", R, Size::Gp, rd},  {"alpha", R, Size::Gp, rd},
    {"ol_ms", R, Size::G2p, rd}, {"gamma", R, Size::Gpp, rd}, {"n", I, Size::one, rd},
    {"p", I, Size::one, rd},   {"G", I, Size::one, rd},   {"pi", R, Size::G, rd},
    {"x", R, Size::np, rd},    {"z", R, Size::nG, mk}};
void run_ms_posterior(void *const *a, int threads) {
    guarded([&] {
        kd::ms_posterior(d(a, 0), d(a, 1), d(a, 2), d(a, 3), d(a, 4), i(a, 5), i(a, 6), i(a, 7),
                         d(a, 8), d(a, 9), d(a, 10), threads);
    });
}

// ---- FA ----
constexpr Arg kFaFit[] = {
    {"mu", R, Size::Gp, wr},      {"alpha", R, Size::Gp, wr},   {"sigma", R, Size::Gpp, wr},
    {"ol", R, Size::G2, wr},      {"n", I, Size::one, rd},      {"p", I, Size::one, rd},
    {"G", I, Size::one, rd},      {"trace", R, Size::trace, wr}, {"max_iter", I, Size::one, rd},
    {"tol", R, Size::one, rd},    {"labels", I, Size::n, rd},   {"pi", R, Size::G, wr},
    {"loadings", R, Size::Gpq, wr}, {"psi", R, Size::Gpp, wr},  {"q", I, Size::one, rd},
    {"power", I, Size::one, rd},  {"x", R, Size::np, rd},       {"n_filled", I, Size::one, mk}};
void run_fa_fit(void *const *a, int threads) {
    guarded([&] {
        kd::fa_fit(d(a, 0), d(a, 1), d(a, 2), d(a, 3), i(a, 4), i(a, 5), i(a, 6), d(a, 7),
                   i(a, 8), d(a, 9), i(a, 10), d(a, 11), d(a, 12), d(a, 13), i(a, 14), i(a, 15),
                   d(a, 16), iw(a, 17), threads);
    });
}

// ---- blended ----
constexpr Arg kBlendedFit[] = {
    {"mu", R, Size::Gp, wr},      {"phi", R, Size::Gp, wr},      {"alpha", R, Size::Gp, wr},
    {"ol_ms", R, Size::G2p, wr},  {"gamma", R, Size::Gpp, wr},   {"ol_gh", R, Size::G2, wr},
    {"blend", R, Size::G2, wr},   {"x", R, Size::np, rd},        {"trace", R, Size::trace, wr},
    {"max_iter", I, Size::one, rd}, {"n", I, Size::one, rd},     {"p", I, Size::one, rd},
    {"G", I, Size::one, rd},      {"tol", R, Size::one, rd},     {"labels", I, Size::n, rd},
    {"power", I, Size::one, rd},  {"pi", R, Size::G, wr},        {"n_filled", I, Size::one, mk}};
void run_blended_fit(void *const *a, int threads) {
    guarded([&] {
        kd::blended_fit(d(a, 0), d(a, 1), d(a, 2), d(a, 3), d(a, 4), d(a, 5), d(a, 6), d(a, 7),
                        d(a, 8), i(a, 9), i(a, 10), i(a, 11), i(a, 12), d(a, 13), i(a, 14),
                        i(a, 15), d(a, 16), iw(a, 17), threads);
    });
}

constexpr Arg kBlendedPosterior[] = {
    {"mu", R, Size::Gp, rd},    {"phi", R, Size::Gp, rd},    {"alpha", R, Size::Gp, rd},
    {"ol_ms", R, Size::G2p, rd}, {"gamma", R, Size::Gpp, rd}, {"ol_gh", R, Size::G2, rd},
    {"blend", R, Size::G2, rd}, {"n", I, Size::one, rd},     {"p", I, Size::one, rd},
    {"G", I, Size::one, rd},    {"pi", R, Size::G, rd},      {"x", R, Size::np, rd},
    {"z", R, Size::nG, mk}};
void run_blended_posterior(void *const *a, int threads) {
    guarded([&] {
        kd::blended_posterior(d(a, 0), d(a, 1), d(a, 2), d(a, 3), d(a, 4), d(a, 5), d(a, 6),
                              i(a, 7), i(a, 8), i(a, 9), d(a, 10), d(a, 11), d(a, 12), threads);
    });
}

template <std::size_t N>
constexpr int count_of(const Arg (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

#define KORVAT_CALL(args_layout, run, ...)                                                    \
    do {                                                                               \
        const SEXP args[] = {__VA_ARGS__};                                             \
        return checked_call(__func__, args_layout, count_of(args_layout), args, threads, run);       \
    } while (0)

// Exported explicitly: GCC would otherwise give the entry points the hidden visibility of
// their parameter type, R's struct SEXPREC, declared outside the header's export region.
#define KORVAT_ENTRY __attribute__((visibility("default")))

extern "C" {

KORVAT_ENTRY SEXP callEMstepGH(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP trace,
                  SEXP max_iter, SEXP tol, SEXP labels, SEXP pi, SEXP power, SEXP x,
                  SEXP threads) {
    KORVAT_CALL(kGhFit, run_gh_fit, mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels,
                pi, power, x);
}

KORVAT_ENTRY SEXP callposteriorGH(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP pi,
                     SEXP x, SEXP threads) {
    KORVAT_CALL(kGhPosterior, run_gh_posterior, mu, alpha, sigma, ol, n, p, G, pi, x);
}

KORVAT_ENTRY SEXP callEMstepMS(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP x, SEXP trace,
                  SEXP max_iter, SEXP n, SEXP p, SEXP G, SEXP tol, SEXP labels, SEXP pi,
                  SEXP power, SEXP threads) {
    KORVAT_CALL(kMsFit, run_ms_fit, mu, phi, alpha, ol_ms, gamma, x, trace,
                max_iter, n, p, G, tol, labels, pi, power);
}

KORVAT_ENTRY SEXP callEMstepSr(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP x, SEXP trace,
                  SEXP max_iter, SEXP n, SEXP p, SEXP G, SEXP tol, SEXP labels, SEXP pi,
                  SEXP power, SEXP threads) {
    KORVAT_CALL(kMsFit, run_msr_fit, mu, phi, alpha, ol_ms, gamma, x, trace,
                max_iter, n, p, G, tol, labels, pi, power);
}

KORVAT_ENTRY SEXP callposteriorMS(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP n, SEXP p,
                     SEXP G, SEXP pi, SEXP x, SEXP threads) {
    KORVAT_CALL(kMsPosterior, run_ms_posterior, mu, phi, alpha, ol_ms, gamma, n, p, G, pi, x);
}

KORVAT_ENTRY SEXP callEMstepFA(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP trace,
                  SEXP max_iter, SEXP tol, SEXP labels, SEXP pi, SEXP loadings, SEXP psi, SEXP q,
                  SEXP power, SEXP x, SEXP threads) {
    KORVAT_CALL(kFaFit, run_fa_fit, mu, alpha, sigma, ol, n, p, G, trace, max_iter, tol, labels,
                pi, loadings, psi, q, power, x);
}

KORVAT_ENTRY SEXP callposteriorFA(SEXP mu, SEXP alpha, SEXP sigma, SEXP ol, SEXP n, SEXP p, SEXP G, SEXP pi,
                     SEXP x, SEXP threads) {
    KORVAT_CALL(kGhPosterior, run_fa_posterior, mu, alpha, sigma, ol, n, p, G, pi, x);
}

KORVAT_ENTRY SEXP callEMstep(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP ol_gh, SEXP blend,
                SEXP x, SEXP trace, SEXP max_iter, SEXP n, SEXP p, SEXP G, SEXP tol, SEXP labels,
                SEXP power, SEXP pi, SEXP threads) {
    KORVAT_CALL(kBlendedFit, run_blended_fit, mu, phi, alpha, ol_ms, gamma, ol_gh, blend, x, trace,
                max_iter, n, p, G, tol, labels, power, pi);
}

KORVAT_ENTRY SEXP callposterior(SEXP mu, SEXP phi, SEXP alpha, SEXP ol_ms, SEXP gamma, SEXP ol_gh,
                   SEXP blend, SEXP n, SEXP p, SEXP G, SEXP pi, SEXP x, SEXP threads) {
    KORVAT_CALL(kBlendedPosterior, run_blended_posterior, mu, phi, alpha, ol_ms, gamma, ol_gh,
                blend, n, p, G, pi, x);
}

}  // extern "C"
